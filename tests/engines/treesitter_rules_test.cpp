// Extraction rules on small snippets, one table per rule: Python assignment
// kinds, names, export flags, docstrings and references.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engines/treesitter/treesitter.hpp"

namespace zn {
namespace {

using Opt = std::optional<std::string>;

ParseResult parse(const std::string& language, const std::string& code, const std::string& path = "m.x") {
  static thread_local TreeSitterEngine engine;
  return engine.parse_content(code, language, path);
}

const Symbol* find(const ParseResult& r, const std::string& fqn) {
  auto it = std::find_if(r.symbols.begin(), r.symbols.end(), [&](const Symbol& s) { return s.fqn() == fqn; });
  return it == r.symbols.end() ? nullptr : &*it;
}

std::vector<std::string> fqns(const ParseResult& r) {
  std::vector<std::string> out;
  for (const Symbol& s : r.symbols) out.push_back(s.kind() + " " + s.fqn());
  return out;
}

std::vector<std::string> refs(const ParseResult& r) {
  std::vector<std::string> out;
  for (const ReferenceInfo& ref : r.references) {
    out.push_back(std::to_string(ref.line) + " " + ref.kind + " " + ref.name);
  }
  return out;
}

using Strings = std::vector<std::string>;

struct SymbolCase {
  const char* language;
  const char* code;
  Strings expected;  // "kind fqn", in walk order
};

TEST(TreeSitterRules, SymbolKindsAndNames) {
  const SymbolCase cases[] = {
      // Python assignments
      {"python", "MAX_SIZE = 10\n", {"constant m.MAX_SIZE"}},
      {"python", "DEBUG = True\nX = 1\nmax_size = 10\n", {}},
      {"python", "a, B_C = 1, 2\ncfg.MAX_X = 1\n", {}},
      {"python", "timeout: int = 5\nname: str\n", {"constant m.timeout", "constant m.name"}},
      {"python", "if ready:\n    FLAG_ON = 1\n", {"constant m.FLAG_ON"}},
      {"python", "\u00c4B_C = 1\nA_b = 1\n", {"constant m.\u00c4B_C"}},
      {"python",
       "class C:\n    count: int = 0\n    LIMIT_X = 3\n    def f(self):\n        total: int = 0\n",
       {"class m.C", "constant m.C.count", "function m.C.f"}},
      {"python", "def f():\n    def f():\n        pass\n", {"function m.f", "function m.f.f"}},
      {"python", "def f():\n    pass\ndef f():\n    def unique():\n        pass\n", {"function m.f"}},
      // a kind whose name cannot be read is passed over, its insides are not
      {"javascript", "x => x + 1;\n(a) => { function inner() {} };\n", {"function m.x", "function m.inner"}},
      {"javascript", "const o = { a: 1, b: { c: 2 } };\n", {"variable m.a", "variable m.b", "variable m.b.c"}},
      {"python", "d = {\"k\": value, \"l\": 2}\n", {"variable m.value"}},
      // XML, JSON, YAML, TOML, Markdown names
      {"xml",
       "<item><name>a</name><empty/></item>\n",
       {"variable m.item", "variable m.item.name", "variable m.item.empty"}},
      {"json", "{\"a\\\"b\": 1, \"\": 2}\n", {"variable m.a\\\"b", "variable m."}},
      {"json",
       "[{\"k\": {\"x\": 1}}, {\"k\": {\"y\": 2}, \"z\": 3}]\n",
       {"variable m.k", "variable m.k.x", "variable m.z"}},
      {"yaml",
       "'q': 1\n\"d\": 2\n*ref : 3\nbase: &defaults\n  x: 1\n",
       {"variable m.q", "variable m.d", "variable m.base", "constant m.base.defaults", "variable m.base.x"}},
      {"yaml", "a: 1\n---\na: 2\nb: 3\n", {"variable m.a", "variable m.b"}},
      {"toml",
       "[tool.poetry]\n\"a.b\" = 1\n[[bin]]\nx = 1\n",
       {"class m.tool.poetry", "variable m.tool.poetry.a.b", "class m.bin", "variable m.bin.x"}},
      {"markdown", "## Getting started\n\nUnderlined\n----------\n", {"function m.Getting started"}},
      // grammar mappings
      {"typescript", "abstract class Base {}\n", {"class m.Base"}},
      {"go", "package p\ntype (\n\tA int\n\tB = string\n)\n", {"type m.A", "type m.B"}},
      {"sql", "CREATE TABLE s.t (id INT);\nCREATE INDEX ix ON t (id);\n", {"class m.t", "variable m.ix"}},
      // a Rust impl block continues its type
      {"rust",
       "struct S;\nimpl S { fn a() {} }\nimpl S { fn b() {} }\n",
       {"class m.S", "function m.S.a", "function m.S.b"}},
  };
  for (const SymbolCase& c : cases) {
    EXPECT_EQ(fqns(parse(c.language, c.code)), c.expected) << c.language << ": " << c.code;
  }
}

TEST(TreeSitterRules, EmptyNameIsANameAndLinesAreOneBased) {
  ParseResult r = parse("json", "{\"\": {\"inner\": 1}}");
  ASSERT_EQ(fqns(r), (Strings{"variable m.", "variable m..inner"}));
  EXPECT_EQ(r.symbols[0].start_line(), 1);
  EXPECT_EQ(r.symbols[0].end_line(), 1);
  EXPECT_TRUE(r.errors.empty());
}

struct ExportCase {
  const char* language;
  const char* code;
  const char* fqn;
  bool exported;
};

TEST(TreeSitterRules, ExportFlags) {
  const ExportCase cases[] = {
      {"python", "def _x(): pass\n", "m._x", false},
      {"python", "def __init__(): pass\n", "m.__init__", false},
      {"python", "def Run(): pass\n", "m.Run", true},
      {"go", "package p\nfunc \u00d1ame() {}\n", "m.\u00d1ame", true},
      {"go", "package p\nfunc _x() {}\n", "m._x", false},
      {"go", "package p\nfunc lower() {}\n", "m.lower", false},
      {"java", "class A {}\n", "m.A", false},
      {"java", "public class A {}\n", "m.A", true},
      {"java", "interface I { void run(); }\n", "m.I.run", false},
      {"java", "class A { @Note(\"public\") private void f() {} }\n", "m.A.f", true},
      {"csharp", "[ApiController] internal class A {}\n", "m.A", true},
      {"csharp", "class A { [HttpPut] private void F() {} }\n", "m.A.F", false},
      {"csharp", "class A { [Route(\"x\")] private void F() {} }\n", "m.A.F", true},
      {"csharp", "class A { [MyControllerThing] void F() {} }\n", "m.A.F", true},
      {"php", "<?php\nclass A { function f() {} }\n", "m.A.f", true},
      {"php", "<?php\nclass A { public static function f() {} }\n", "m.A.f", true},
      {"php", "<?php\nclass A { private function f() {} }\n", "m.A.f", false},
      {"php", "<?php\nfunction g() {}\n", "m.g", true},
      {"rust", "pub(self) fn f() {}\n", "m.f", true},
      {"rust", "pub(crate) fn f() {}\n", "m.f", true},
      {"rust", "fn f() {}\n", "m.f", false},
      {"javascript", "export function f() { function g() {} }\n", "m.f.g", true},
      {"javascript", "function f() {}\n", "m.f", false},
      {"typescript", "module M { function h() {} }\n", "m.M.h", false},
      {"typescript", "export class A { m() {} }\n", "m.A.m", true},
      {"ruby", "class A\n  def a; end\n  private\n  def b; end\n  public\n  def c; end\nend\n", "m.A.b", false},
      {"ruby", "class A\n  def a; end\n  private\n  def b; end\n  public\n  def c; end\nend\n", "m.A.c", true},
      {"ruby", "class A\n  protected\n  def d; end\nend\n", "m.A.d", false},
      {"ruby", "class A\n  private :x\n  def y; end\nend\n", "m.A.y", false},
      {"ruby", "class A\n  private\n  memo def z\n  end\nend\n", "m.A.z", true},
      {"sql", "CREATE VIEW v AS SELECT 1;\n", "m.v", true},
      {"markdown", "# T\n", "m.T", true},
      {"json", "{\"a\": 1}\n", "m.a", false},
      {"yaml", "a: 1\n", "m.a", false},
      {"toml", "a = 1\n", "m.a", false},
      {"xml", "<a/>\n", "m.a", false},
  };
  for (const ExportCase& c : cases) {
    ParseResult r = parse(c.language, c.code);
    const Symbol* s = find(r, c.fqn);
    ASSERT_NE(s, nullptr) << c.language << ": " << c.code << " has no " << c.fqn;
    EXPECT_EQ(s->is_export(), c.exported) << c.language << ": " << c.code;
  }
}

struct DocCase {
  const char* language;
  const char* code;
  const char* fqn;
  Opt docstring;
};

TEST(TreeSitterRules, Docstrings) {
  const DocCase cases[] = {
      {"python", "def f():\n    r\"\"\"Raw.\"\"\"\n", "m.f", "Raw."},
      {"python", "def f():\n    '   '\n", "m.f", std::nullopt},
      {"python", "def f():\n    x = 1\n    \"\"\"Late.\"\"\"\n", "m.f", std::nullopt},
      {"python", "def f():\n    \"a\" \"b\"\n", "m.f", std::nullopt},
      {"python", "class C:\n    '''Doc.'''\n", "m.C", "Doc."},
      {"javascript", "/** Doc. */\n// line\nfunction f() {}\n", "m.f", "Doc."},
      {"javascript", "/** Far. */\n\n\n\nfunction f() {}\n", "m.f", "Far."},
      {"javascript", "/* plain */\nfunction f() {}\n", "m.f", std::nullopt},
      {"javascript", "// only\n// lines\nfunction f() {}\n", "m.f", std::nullopt},
      {"javascript", "/**\n * One.\n *\n * Two.\n */\nfunction f() {}\n", "m.f", "One.  Two."},
      {"typescript", "/** Not for enums. */\nenum E { A }\n", "m.E", std::nullopt},
      {"java", "/** Doc. */\n// x\nclass A {}\n", "m.A", "Doc."},
      {"php", "<?php\n/** Doc. */\nfunction f() {}\n", "m.f", "Doc."},
      {"go", "package p\n// A.\n//\n// B.\nfunc f() {}\n", "m.f", "A.  B."},
      {"go", "package p\n// Far.\n\n\nfunc f() {}\n", "m.f", "Far."},
      {"rust", "/// Doc.\n// plain\nfn f() {}\n", "m.f", "Doc."},
      {"rust", "//! Inner.\nfn f() {}\n", "m.f", "Inner."},
      {"rust", "/// Lost.\n#[inline]\nfn f() {}\n", "m.f", std::nullopt},
      {"csharp",
       "class A {\n  /// <summary>\n  /// Gets the id.\n  /// </summary>\n  /// <returns>The id.</returns>\n  int F() "
       "{ return 1; }\n}\n",
       "m.A.F", "Gets the id. The id."},
      {"csharp", "class A {\n  int x;\n  /// Use <see cref=\"B\"/> here.\n  void G() {}\n}\n", "m.A.G", "Use  here."},
      {"csharp", "class A {\n  // plain\n  void G() {}\n}\n", "m.A.G", std::nullopt},
      {"ruby", "class A\n  x = 1\n  # A\n  # B\n  def f; end\nend\n", "m.A.f", "A B"},
      {"ruby", "class A\n  x = 1\n  # A\n\n  # B\n  def f; end\nend\n", "m.A.f", "B"},
      {"ruby", "class A\n  # First method.\n  def f; end\nend\n", "m.A.f", "First method."},
      {"ruby", "#!/usr/bin/env ruby\n# -*- coding: utf-8 -*-\nclass A; end\n", "m.A", std::nullopt},
      {"sql", "-- Users.\nCREATE TABLE users (id INT);\n", "m.users", std::nullopt},
  };
  for (const DocCase& c : cases) {
    ParseResult r = parse(c.language, c.code);
    const Symbol* s = find(r, c.fqn);
    ASSERT_NE(s, nullptr) << c.language << ": " << c.code << " has no " << c.fqn;
    EXPECT_EQ(s->docstring(), c.docstring) << c.language << ": " << c.code;
  }
}

TEST(TreeSitterRules, LongDocstringIsCutAndFlagged) {
  const std::string code = "def f():\n    \"\"\"" + std::string(600, 'w') + "\"\"\"\n";
  ParseResult r = parse("python", code);
  ASSERT_EQ(r.symbols.size(), 1u);
  ASSERT_TRUE(r.symbols[0].docstring());
  EXPECT_EQ(r.symbols[0].docstring()->size(), 500u);
  EXPECT_TRUE(r.symbols[0].docstring_truncated());
}

struct RefCase {
  const char* language;
  const char* code;
  Strings expected;  // "line kind name", in walk order
};

TEST(TreeSitterRules, References) {
  const RefCase cases[] = {
      {"python", "", {}},
      {"python", "foo(); foo()\n\nfoo()\n", {"1 call foo", "3 call foo"}},
      {"python", "obj.run(); other.run\n", {"1 call run"}},
      {"python", "import os, os\n", {"1 import os", "1 import_module os"}},
      {"python",
       "x = 1\nfrom a.b import (\n    c as d,\n    e,\n)\n",
       {"2 import c", "2 import e", "2 import_module a.b"}},
      {"python",
       "import pkg.mod as m, json\n",
       {"1 import m", "1 import json", "1 import_module pkg.mod", "1 import_module json"}},
      {"python", "from . import *\n", {"1 import_module ."}},
      {"python", "from x import *\n", {"1 import x", "1 import_module x"}},
      {"python", "f()()\n", {"1 call f"}},
      {"python", "f(g(x))\n", {"1 call f", "1 call g"}},
      {"python", "items[0]()\n(f)()\n", {}},
      {"python", "x = 1\ny = 2\nq = (start\n  .filter(a)\n  .order())\n", {"3 call order", "3 call filter"}},
      {"javascript", "a.b.c();\n", {"1 call c", "1 call b"}},
      {"javascript", "api.save();\nthis.save();\n", {"1 call api", "2 call save"}},
      {"java",
       "class A { List<String> xs; void f() { obj.run(); run(); System.out.println(); } }\n",
       {"1 type List", "1 type String", "1 call obj", "1 call run", "1 call println"}},
      {"go", "package p\nfunc f() { run(); fmt.Println(1) }\n", {"2 call run"}},
      {"rust",
       "use foo;\nuse std::io;\nfn f() { run(); self.run(); Vec::new(); println!(\"x\"); }\n",
       {"1 import foo", "3 call run", "3 call println"}},
      {"ruby", "puts x\nobj.save\nFoo.new\nalias new_name old_name\n", {"1 call puts", "2 call obj", "3 call new"}},
      {"csharp",
       "using System.Text;\nclass A : Base, IService { }\n",
       {"1 import System.Text", "1 import Text", "2 type Base"}},
      {"php", "<?php\nfoo();\n$o->run();\n$this->repo->save();\nrequire_once 'x.php';\n", {"4 call repo"}},
      {"yaml", "a: *base\nb: [*base, *base]\nc: *base\n", {"1 call base", "2 call base", "3 call base"}},
      {"typescript", "class A extends B implements I, J {}\n", {"1 type A", "1 type B", "1 type I", "1 type J"}},
  };
  for (const RefCase& c : cases) {
    EXPECT_EQ(refs(parse(c.language, c.code)), c.expected) << c.language << ": " << c.code;
  }
}

}  // namespace
}  // namespace zn
