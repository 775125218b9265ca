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

// All the snippets on a thread go through one engine, so each also runs after whatever the one
// before it left behind. The default path "m.x" is the reason for the prefix "m." in the expected
// names; its extension has no effect, because the language is passed explicitly.
ParseResult parse(const std::string& language, const std::string& code, const std::string& path = "m.x") {
  static thread_local TreeSitterEngine engine;
  return engine.parse_content(code, language, path);
}

// Returns a pointer into r.symbols, or null when no symbol has the name. The result must outlive
// the pointer, so callers store the ParseResult in a variable first and do not pass parse(...)
// directly.
const Symbol* find(const ParseResult& r, const std::string& fqn) {
  auto it = std::find_if(r.symbols.begin(), r.symbols.end(), [&](const Symbol& s) { return s.fqn() == fqn; });
  return it == r.symbols.end() ? nullptr : &*it;
}

// Comparing this list with the expected one checks kinds, names, order and completeness at once: a
// symbol too many fails as surely as one too few.
std::vector<std::string> fqns(const ParseResult& r) {
  std::vector<std::string> out;
  for (const Symbol& s : r.symbols) out.push_back(s.kind() + " " + s.fqn());
  return out;
}

// The scope is left out here. References are told apart by scope as well, so two entries that
// differ only in it print as the same text twice; "1 call run" appears double in one of the Java
// rows below for that reason.
std::vector<std::string> refs(const ParseResult& r) {
  std::vector<std::string> out;
  for (const ReferenceInfo& ref : r.references) {
    out.push_back(std::to_string(ref.line) + " " + ref.kind + " " + ref.name);
  }
  return out;
}

using Strings = std::vector<std::string>;

// A row states the complete list of symbols, so an empty `expected` asserts that the snippet
// declares nothing at all.
struct SymbolCase {
  const char* language;
  const char* code;
  Strings expected;  // "kind fqn", in walk order
};

// The names show how nesting is written: each level adds a dot and its own name, and the text of a
// key is taken as it is. The TOML key "a.b" under [tool.poetry] thus gives m.tool.poetry.a.b,
// which looks the same as two nested levels would.
TEST(TreeSitterRules, SymbolKindsAndNames) {
  // In the Python rows a plain assignment counts when its single target is upper case with an
  // underscore: MAX_SIZE does, while DEBUG, X, max_size, a tuple and an attribute do not. An
  // annotated one counts under any name, even without a value. Place matters too: in class C the
  // annotated `count` is a constant and LIMIT_X = 3 is not, and an annotated local of a method is
  // neither.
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
      {"python",
       "def f():\n    pass\ndef f():\n    def unique():\n        pass\n",
       {"function m.f", "function m.f#2", "function m.f#2.unique"}},
      // a function bound to nothing has no symbol, its insides have theirs
      {"javascript", "x => x + 1;\n(a) => { function inner() {} };\n", {"function m.inner"}},
      {"javascript", "const o = { a: 1, b: { c: 2 } };\n", {"variable m.a", "variable m.b", "variable m.b.c"}},
      // an entry is named by its key, and only by a key that is a name
      {"python", "d = {\"k\": value, \"l\": 2}\n", {}},
      {"python",
       "class Form:\n    field_classes = {'username': UsernameField}\n\ndef f(user):\n    return {'original': user}\n",
       {"class m.Form", "function m.f"}},
      // a key that is an expression reads a name and declares none: a name,
      // a call, an attribute, a comprehension's target
      {"python", "def f():\n    return {key: value}\n", {"function m.f"}},
      {"python", "def render(d):\n    return {k: str(v) for k, v in d.items()}\n", {"function m.render"}},
      {"python",
       "SESSION_KEY = 'x'\ndef login(b):\n    s = {SESSION_KEY: b, f(): 1, a.b: 2, 'k': 3}\n",
       {"constant m.SESSION_KEY", "function m.login"}},
      {"javascript", "const o = { 'a': b, [c]: d, 1: e, f: g };\n", {"variable m.f"}},
      {"typescript", "const o = { \"a\": B, c: D };\n", {"variable m.c"}},
      {"ruby", "h = { a: Foo, \"b\" => Bar, C => 1, d => 2 }\n", {}},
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
      // a Rust impl block continues its type, the one a trait is implemented for included
      {"rust",
       "struct S;\nimpl S { fn a() {} }\nimpl S { fn b() {} }\n",
       {"class m.S", "function m.S.a", "function m.S.b"}},
      {"rust",
       "struct S;\nimpl Display for S { fn fmt() {} }\nimpl<T> From<T> for Wrap<T> { fn from() {} }\n",
       {"class m.S", "function m.S.fmt", "class m.Wrap", "function m.Wrap.from"}},
      // a blanket impl is for no type of its own: the trait still names it
      {"rust", "impl<T: Read> Ext for T { fn ext() {} }\n", {"class m.Ext", "function m.Ext.ext"}},
  };
  // Keys differ by language. Entries of Python dicts and Ruby hashes give no symbol, and a
  // JavaScript object gives one only for the bare key `f`, not for 'a', [c] or 1. In JSON quoted
  // keys are the names. When a JSON key repeats, its whole subtree is left out: the second "k"
  // takes "y" with it, while "z" beside it stays.
  for (const SymbolCase& c : cases) {
    // Rows have no names, so the message prints the language and the snippet. EXPECT lets the
    // remaining rows run after a failure, which shows whether one rule changed or several.
    EXPECT_EQ(fqns(parse(c.language, c.code)), c.expected) << c.language << ": " << c.code;
  }
}

// A function expression is named by what it is bound to, in the scope it is
// bound in; one passed as an argument has no symbol, and none is ever named
// after a parameter.
TEST(TreeSitterRules, FunctionsBoundToANameAreNamedByTheBinding) {
  // For functions the binding wins over the function's own name: `let g = function named() {}` is
  // m.g. Only where the target gives no name is the own one used, as in module.exports = function
  // build, and an unnamed one there has no symbol. Classes go the other way: const Named = class
  // Inner {} is m.Inner, while a class without a name takes that of the constant.
  const SymbolCase cases[] = {
      {"javascript",
       "export const formatDistance = (token, count) => { return token; };\n",
       {"function m.formatDistance"}},
      {"javascript",
       "const f = function () {};\nlet g = function named() {};\nvar h = async x => x;\n",
       {"function m.f", "function m.g", "function m.h"}},
      {"javascript", "const gen = function* () {};\n", {"function m.gen"}},
      {"typescript", "export const handler = async (req: Request): Promise<void> => {};\n", {"function m.handler"}},
      {"tsx", "export const Button = ({ label }: Props) => <b>{label}</b>;\n", {"function m.Button"}},
      {"javascript",
       "function Yargs() {\n  const self = this;\n  self.fail = function fail(msg) {};\n  self.epilog = msg => { "
       "return msg; };\n"
       "  this.reset = function () {};\n}\n",
       {"function m.Yargs", "function m.Yargs.fail", "function m.Yargs.epilog", "function m.Yargs.reset"}},
      {"javascript",
       "exports.parse = function (s) {};\nmodule.exports.run = (a) => a;\n",
       {"function m.parse", "function m.run"}},
      {"javascript",
       "module.exports = function build(opts) {};\nmodule.exports = (opts) => opts;\n",
       {"function m.build"}},
      {"javascript",
       "const api = {\n  get: () => {},\n  put: function (k) {},\n  size: 3,\n  list() {},\n};\n",
       {"function m.get", "function m.put", "variable m.size", "method m.list"}},
      {"javascript",
       "class C {\n  handle = () => {};\n  count = 0;\n  static make = function () {};\n}\n",
       {"class m.C", "method m.C.handle", "method m.C.make"}},
      {"typescript",
       "class C {\n  private handle = (e: Event): void => {};\n  label: string = '';\n}\n",
       {"class m.C", "method m.C.handle"}},
      // passed as an argument, returned, called at once: no symbol of its own
      {"javascript",
       "function run(items) {\n  items.forEach(item => { use(item); });\n  items.map(function each(x) { return x; });\n"
       "  return () => 1;\n}\n(function () { function hidden() {} })();\n",
       {"function m.run", "function m.hidden"}},
      {"javascript", "const wrapped = memo(() => {});\nconst o = { cb: use(x => x) };\n", {"variable m.cb"}},
      {"javascript",
       "export const Store = class {\n  get(k) {}\n};\nconst Named = class Inner {};\nuse(class {});\n",
       {"class m.Store", "method m.Store.get", "class m.Inner"}},
      {"javascript",
       "var Downcoder = {\n  'Initialize': function () {},\n  \"\": () => 1,\n  [key]: () => 2,\n};\n",
       {"function m.Initialize"}},
  };
  // Members of an object literal stand in the scope around it, so `get` in `const api = {...}` is
  // m.get and not m.api.get. The kind follows the form: an arrow or function value is a function,
  // list() {} a method, 3 a variable. A quoted key names a function ('Initialize'), though a
  // quoted key with a plain value gives no symbol in the table above.
  for (const SymbolCase& c : cases) {
    EXPECT_EQ(fqns(parse(c.language, c.code)), c.expected) << c.language << ": " << c.code;
  }
  // The export, the signature and the doc comment are those of the binding.
  const ParseResult r =
      parse("javascript",
            "/** Formats a distance. */\nexport const formatDistance = (token) => {\n  return token;\n};\n"
            "// plain\nconst local = () => 1;\n");
  ASSERT_EQ(r.symbols.size(), 2u);
  EXPECT_TRUE(r.symbols[0].is_export());
  EXPECT_EQ(r.symbols[0].docstring(), Opt("Formats a distance."));
  // The signature starts at `export`, so it is read from the whole statement and not from the
  // arrow function that is its value.
  EXPECT_EQ(r.symbols[0].signature(), Opt("export const formatDistance = (token) => {"));
  EXPECT_EQ(r.symbols[0].start_line(), 2);
  EXPECT_EQ(r.symbols[0].end_line(), 4);
  EXPECT_FALSE(r.symbols[1].is_export());
  // A `//` comment directly above is no doc comment in JavaScript, so the field is unset.
  EXPECT_EQ(r.symbols[1].docstring(), std::nullopt);
  // Calls inside a callback stay with the definition around it.
  const ParseResult calls =
      parse("javascript", "function run(items) {\n  items.forEach(item => {\n    save(item);\n  });\n}\n");
  // The arrow passed to forEach has no symbol of its own, which leaves `run` as the only
  // definition that the call inside it can belong to.
  ASSERT_EQ(calls.symbols.size(), 1u);
  EXPECT_NE(std::find(refs(calls).begin(), refs(calls).end(), "3 call save"), refs(calls).end())
      << ::testing::PrintToString(refs(calls));
}

// Declarations of other shapes: bodiless signatures, computed and private
// method names, interface and trait methods, operator and setter methods.
TEST(TreeSitterRules, DeclarationsWithoutBodiesAndOtherShapes) {
  // Overload signatures are definitions too, so three declarations of f give f, f#2 and f#3.
  // Computed and private names keep their marks: [kRun], [Symbol.iterator], #secret. Ruby
  // operators and setters keep theirs (<<, []=, name=), and `self.build` drops the receiver. A
  // compound Ruby name gives only its last part: class CLI::Add inside Bundler is m.Bundler.Add. A
  // property without a function, such as `code: string`, gives nothing, nor does an interface
  // embedded in a Go interface.
  const SymbolCase cases[] = {
      {"typescript", "export declare function format(date: Date): string;\n", {"function m.format"}},
      {"typescript",
       "function f(a: string): void;\nfunction f(a: number): void;\nfunction f(a: any) {}\n",
       {"function m.f", "function m.f#2", "function m.f#3"}},
      {"typescript",
       "declare class Locale {\n  code: string;\n  format(d: Date): string;\n}\n",
       {"class m.Locale", "method m.Locale.format"}},
      {"typescript",
       "abstract class Shape {\n  abstract area(): number;\n}\n",
       {"class m.Shape", "method m.Shape.area"}},
      {"typescript", "interface Store {\n  get(k: string): string;\n}\n", {"interface m.Store", "method m.Store.get"}},
      {"javascript",
       "class C {\n  [kRun](args) {}\n  [Symbol.iterator]() {}\n  #secret() {}\n}\n",
       {"class m.C", "method m.C.[kRun]", "method m.C.[Symbol.iterator]", "method m.C.#secret"}},
      {"javascript", "function* gen() {}\n", {"function m.gen"}},
      {"go",
       "package p\ntype Store interface {\n\tGet(k string) string\n\tio.Reader\n}\n",
       {"type m.Store", "method m.Store.Get"}},
      {"rust",
       "trait Iter {\n    fn next(&mut self) -> Option<u8>;\n    fn size(&self) -> usize { 0 }\n}\n",
       {"interface m.Iter", "function m.Iter.next", "function m.Iter.size"}},
      {"rust",
       "trait Visitor {\n    type Output;\n    type Err: Error;\n}\n",
       {"interface m.Visitor", "type m.Visitor.Output", "type m.Visitor.Err"}},
      {"ruby",
       "class Box\n  def <<(x)\n    push(x)\n  end\n  def [](k); end\n  def []=(k, v); end\n  def <=>(o); end\n"
       "  def name=(v); end\n  def self.build; end\nend\n",
       {"class m.Box", "method m.Box.<<", "method m.Box.[]", "method m.Box.[]=", "method m.Box.<=>",
        "method m.Box.name=", "method m.Box.build"}},
      {"ruby",
       "module Bundler\n  class CLI::Add\n    def run; end\n  end\n  module A::B::C; end\nend\n",
       {"module m.Bundler", "class m.Bundler.Add", "method m.Bundler.Add.run", "module m.Bundler.C"}},
  };
  for (const SymbolCase& c : cases) {
    EXPECT_EQ(fqns(parse(c.language, c.code)), c.expected) << c.language << ": " << c.code;
  }
  // A Java declaration's signature is its own line, below its annotations.
  const ParseResult java =
      parse("java",
            "@Entity\n@Table(name = \"t\")\npublic class T {\n  @Override\n  public String toString() {"
            " return \"\"; }\n  @Deprecated public void old() {}\n}\n");
  // The class and its two methods; the indexes below depend on this count and on walk order.
  ASSERT_EQ(java.symbols.size(), 3u);
  EXPECT_EQ(java.symbols[0].signature(), Opt("public class T {"));
  EXPECT_EQ(java.symbols[0].start_line(), 1);
  EXPECT_EQ(java.symbols[1].signature(), Opt("public String toString() { return \"\"; }"));
  // An annotation on the same line as the declaration stays in, because the signature is that line
  // as a whole.
  EXPECT_EQ(java.symbols[2].signature(), Opt("@Deprecated public void old() {}"));
}

// A definition whose qualified name an earlier one of its file holds is
// stored under its ordinal; the first keeps the plain name. Keys of the data
// formats and of object literals, and Markdown headings, repeat a shape: the
// later ones stay out.
TEST(TreeSitterRules, RepeatedQualifiedNamesTakeOrdinals) {
  // The ordinal counts qualified names whatever their kind: a Go method and a function both called
  // Run collide, and so do a Rust field and a method. The numbered name is then the prefix of what
  // lies inside it. The second Ruby class Base becomes m.Base#2, and its `go` is m.Base#2.go
  // without an ordinal, since no earlier definition has that full name.
  const SymbolCase cases[] = {
      {"go",
       "package p\ntype T struct{}\nfunc (t *T) Run() {}\nfunc Run() {}\nfunc init() {}\nfunc init() {}\n",
       {"type m.T", "method m.Run", "function m.Run#2", "function m.init", "function m.init#2"}},
      {"rust",
       "struct Arg { long: u8 }\nimpl Arg { fn long(&self) {} }\n",
       {"class m.Arg", "variable m.Arg.long", "function m.Arg.long#2"}},
      {"rust",
       "struct S;\nimpl Display for S { fn fmt() {} }\nimpl Debug for S { fn fmt() {} }\nimpl Octal for S { fn fmt() {} }\n",
       {"class m.S", "function m.S.fmt", "function m.S.fmt#2", "function m.S.fmt#3"}},
      {"java",
       "class O { O of(int a) { return null; } O of(String b) { return null; } O() {} O(int a) {} }\n",
       {"class m.O", "method m.O.of", "method m.O.of#2", "method m.O.O", "method m.O.O#2"}},
      {"csharp",
       "class O { void Of(int a) {} void Of(string b) {} }\n",
       {"class m.O", "method m.O.Of", "method m.O.Of#2"}},
      {"typescript",
       "interface Config { a: string }\nfunction Config(): Config { return null; }\n",
       {"interface m.Config", "function m.Config#2"}},
      {"ruby",
       "class Base\n  def go; end\nend\nclass Base\n  def two; end\n  def go; end\nend\n",
       {"class m.Base", "method m.Base.go", "class m.Base#2", "method m.Base#2.two", "method m.Base#2.go"}},
      {"python",
       "class C:\n    @property\n    def x(self):\n        pass\n    @x.setter\n    def x(self, v):\n        pass\n",
       {"class m.C", "function m.C.x", "function m.C.x#2"}},
      {"javascript", "function f() {}\nfunction f() {}\nfunction f() {}\n", {"function m.f", "function m.f#2", "function m.f#3"}},
      {"sql", "CREATE TABLE t (id INT);\nCREATE TABLE t (id INT);\n", {"class m.t", "class m.t#2"}},
      // a name that holds the mark itself is a name like any other
      {"sql", "CREATE TABLE \"t#2\" (a INT);\nCREATE TABLE t (a INT);\nCREATE TABLE t (a INT);\n",
       {"class m.\"t#2\"", "class m.t", "class m.t#2"}},
      // keys and headings that repeat stay out
      {"javascript", "const rows = [{ id: 1 }, { id: 2 }];\n", {"variable m.id"}},
      {"json", "[{\"k\": 1}, {\"k\": 2}]\n", {"variable m.k"}},
      {"markdown", "## Added\n\n## Added\n", {"function m.Added"}},
  };
  for (const SymbolCase& c : cases) {
    EXPECT_EQ(fqns(parse(c.language, c.code)), c.expected) << c.language << ": " << c.code;
  }
  // Every ordinal is that of the definition's own position, pass after pass.
  const ParseResult once = parse("go", "package p\nfunc (a A) String() string\nfunc (b B) String() string\n");
  // Parses the same text again on the same engine. Counts carried over from the first pass would
  // give different ordinals here, and names stored for an unchanged file would no longer match.
  const ParseResult again = parse("go", "package p\nfunc (a A) String() string\nfunc (b B) String() string\n");
  EXPECT_EQ(fqns(once), fqns(again));
  ASSERT_EQ(once.symbols.size(), 2u);
  // The ordinal is part of the qualified name only; name() stays as written, so a lookup by plain
  // name finds both definitions.
  EXPECT_EQ(once.symbols[1].name(), "String");
  EXPECT_EQ(once.symbols[1].start_line(), 3);
}

// The blank identifier declares nothing: Go's `_` and Rust's `const _`
// name no definition, so none is stored, however many a file holds, and
// what is declared beside them keeps its plain name. A `_` that is a real
// name (Python's gettext alias, a function called `_`) stays a name.
TEST(TreeSitterRules, BlankIdentifiersAreNoDefinitions) {
  // Only a name that is exactly `_` is blank: _X, _p and _x remain ordinary names. In a Go field
  // list such as `_, x int` the blank is skipped and x is kept. The two Go rows that expect
  // nothing also show that package variables and constants give no symbols in Go, as A, KB and b
  // are absent as well.
  const SymbolCase cases[] = {
      {"go", "package p\nvar _ = fmt.Sprintf\nvar _ io.Reader = (*T)(nil)\nvar A = 1\n", {}},
      {"go", "package p\nconst (\n\t_ = iota\n\tKB\n)\nvar (\n\t_ int\n\t_, b = 1, 2\n)\n", {}},
      {"go", "package p\nfunc _() {}\nfunc _() {}\nfunc F() {}\n", {"function m.F"}},
      {"go", "package p\nfunc (T) _() {}\nfunc (t *T) Run(_ int, _ string) {}\n", {"method m.Run"}},
      {"go",
       "package p\ntype T struct {\n\t_ [0]func()\n\t_, x int\n\tName string\n}\n",
       {"type m.T", "variable m.T.x", "variable m.T.Name"}},
      {"go", "package p\ntype _ int\ntype (\n\t_ struct{}\n\tU int\n)\n", {"type m.U"}},
      {"go", "package p\ntype I interface {\n\t_()\n\tGet() int\n}\n", {"type m.I", "method m.I.Get"}},
      {"rust",
       "const _: () = assert!(true);\nconst _: () = ();\nconst MAX: u8 = 1;\nstatic _X: u8 = 0;\n",
       {"variable m.MAX", "variable m._X"}},
      {"rust", "fn f() { let _ = g(); }\nstruct S { _p: u8 }\n", {"function m.f", "class m.S", "variable m.S._p"}},
      {"python", "_ = gettext\ndef _(x):\n    pass\n", {"function m._"}},
      {"python", "_: Callable = gettext\n", {"constant m._"}},
      {"javascript", "function _() {}\nconst _x = () => 1;\n", {"function m._", "function m._x"}},
  };
  for (const SymbolCase& c : cases) {
    EXPECT_EQ(fqns(parse(c.language, c.code)), c.expected) << c.language << ": " << c.code;
  }
}

// The dot is added whatever the name is: the empty key gives "m." and its child "m..inner". Code
// that splits qualified names at dots has to accept an empty part between two of them.
TEST(TreeSitterRules, EmptyNameIsANameAndLinesAreOneBased) {
  ParseResult r = parse("json", "{\"\": {\"inner\": 1}}");
  ASSERT_EQ(fqns(r), (Strings{"variable m.", "variable m..inner"}));
  // The snippet has a single line and no newline, so both ends are 1 although the parser's own
  // rows begin at 0.
  EXPECT_EQ(r.symbols[0].start_line(), 1);
  EXPECT_EQ(r.symbols[0].end_line(), 1);
  EXPECT_TRUE(r.errors.empty());
}

// The row checks a single symbol picked by its qualified name; other symbols in the snippet are
// ignored.
struct ExportCase {
  const char* language;
  const char* code;
  const char* fqn;
  bool exported;
};

// Each language has its own source for the flag: the spelling of the name in Python and Go,
// modifiers in Java, C#, PHP and Rust, the export statement in JavaScript and TypeScript, and the
// visibility section in Ruby. In the rows here SQL and Markdown symbols are exported, while keys
// and elements of JSON, YAML, TOML and XML are not.
TEST(TreeSitterRules, ExportFlags) {
  // Details that a change can easily upset: Go's upper-case test covers letters beyond ASCII
  // (U+00D1). In PHP only `private` is seen to clear the flag, and no modifier counts as public.
  // Any form of Rust's `pub(...)` sets it. In JavaScript an exported function or class passes the
  // flag to what is declared inside it. The Java and C# rows with annotations and attributes
  // record outcomes in which their text has an influence.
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
  // In Ruby a bare `private` or `protected` holds until the next visibility word, so in the same
  // class b is hidden and c, after `public`, is exported. `private :x` affects the y defined after
  // it as well, whereas a definition wrapped in another call (`memo def z`) stays exported.
  for (const ExportCase& c : cases) {
    ParseResult r = parse(c.language, c.code);
    const Symbol* s = find(r, c.fqn);
    // ASSERT and not EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(s, nullptr) << c.language << ": " << c.code << " has no " << c.fqn;
    EXPECT_EQ(s->is_export(), c.exported) << c.language << ": " << c.code;
  }
}

// An unset `docstring` demands that the symbol has none, which is not the same as having an empty
// one.
struct DocCase {
  const char* language;
  const char* code;
  const char* fqn;
  Opt docstring;
};

TEST(TreeSitterRules, Docstrings) {
  // Lines are joined with one space and an empty line adds an empty piece, so "One.", "" and
  // "Two." give "One.  Two." with two spaces. C# tags are cut out without closing the gap: `Use
  // <see cref="B"/> here.` becomes "Use  here.". In Python the string must come first in the body;
  // two adjacent literals or one of blanks only give none.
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
      // types carry their doc comments as functions do
      {"typescript", "/** An enum. */\nenum E { A }\n", "m.E", "An enum."},
      {"typescript", "/** A type. */\ntype T = string;\n", "m.T", "A type."},
      {"go", "package p\n\n// Reader reads.\n// More.\ntype Reader interface { Read() }\n", "m.Reader", "Reader reads. More."},
      {"go", "package p\n\n// Group.\ntype (\n\t// A is one.\n\tA int\n\tB string\n)\n", "m.A", "A is one."},
      {"go", "package p\n\n// Group.\ntype (\n\t// A is one.\n\tA int\n\tB string\n)\n", "m.B", std::nullopt},
      {"go", "package p\n\n// Alone.\ntype (\n\tA int\n)\n", "m.A", "Alone."},
      {"go", "package p\n\n// Alias.\ntype A = int\n", "m.A", "Alias."},
      {"typescript", "/** Exported. */\nexport type T = string;\n", "m.T", "Exported."},
      {"typescript", "/** Exported. */\nexport function f() {}\n", "m.f", "Exported."},
      {"tsx", "/** Exported. */\nexport default class C {}\n", "m.C", "Exported."},
      {"javascript", "/** Exported. */\nexport class C {}\n", "m.C", "Exported."},
      {"javascript", "/** Not this one. */\nconst a = 1;\nexport function f() {}\n", "m.f", std::nullopt},
      {"rust", "/// A type.\ntype T = u8;\n", "m.T", "A type."},
      {"rust", "/// An enum.\nenum E { A }\n", "m.E", "An enum."},
      {"java", "/** An enum. */\nenum E { A }\n", "m.E", "An enum."},
      {"csharp", "/// <summary>An enum.</summary>\nenum E { A }\n", "m.E", "An enum."},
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
  // What may stand between comment and definition varies. Blank lines are skipped in JavaScript
  // and Go, but in Ruby one ends the run, so only "B" is left of "A" and "B". In Rust a plain
  // comment in between does no harm while an attribute does. For Go groups, the comment above
  // `type (` goes to a member that stands alone in the group, never to one of several.
  for (const DocCase& c : cases) {
    ParseResult r = parse(c.language, c.code);
    const Symbol* s = find(r, c.fqn);
    ASSERT_NE(s, nullptr) << c.language << ": " << c.code << " has no " << c.fqn;
    // The exported rows rely on the comment being searched above the export statement. The row
    // with `const a = 1;` in between makes sure that the search stops at another statement and
    // does not pick up that statement's comment.
    EXPECT_EQ(s->docstring(), c.docstring) << c.language << ": " << c.code;
  }
}

// 600 characters in, 500 kept, and the flag tells readers of the symbol that text was cut. All
// characters here are ASCII, so the size in bytes equals the number of characters.
TEST(TreeSitterRules, LongDocstringIsCutAndFlagged) {
  const std::string code = "def f():\n    \"\"\"" + std::string(600, 'w') + "\"\"\"\n";
  ParseResult r = parse("python", code);
  ASSERT_EQ(r.symbols.size(), 1u);
  ASSERT_TRUE(r.symbols[0].docstring());
  EXPECT_EQ(r.symbols[0].docstring()->size(), 500u);
  EXPECT_TRUE(r.symbols[0].docstring_truncated());
}

// `expected` is the complete list, so a row also fails when a reference turns up that should not
// be there.
struct RefCase {
  const char* language;
  const char* code;
  Strings expected;  // "line kind name", in walk order
};

TEST(TreeSitterRules, References) {
  const RefCase cases[] = {
      {"python", "", {}},
      {"python", "foo(); foo()\n\nfoo()\n", {"1 call foo", "3 call foo"}},
      {"python", "obj.run(); other.run\n", {"1 call run", "1 reference run"}},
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
      // read and not called: a reference, no call
      {"python", "consume(self.buf.extend)\n", {"1 call consume", "1 reference extend", "1 reference buf"}},
      {"javascript",
       "if (typeof y.getInternalMethods === 'function') { f(_index.addDays); }\n",
       {"1 reference getInternalMethods", "1 call f", "1 reference addDays"}},
      {"javascript", "a.b.c();\n", {"1 call c", "1 reference b"}},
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
       {"1 import System.Text", "1 import Text", "2 extends Base", "2 implements IService"}},
      {"php", "<?php\nfoo();\n$o->run();\n$this->repo->save();\nrequire_once 'x.php';\n", {"4 call repo"}},
      {"yaml", "a: *base\nb: [*base, *base]\nc: *base\n", {"1 call base", "2 call base", "3 call base"}},
      {"typescript",
       "class A extends B implements I, J {}\n",
       {"1 extends B", "1 implements I", "1 implements J", "1 type A"}},
  };
  // For a member call on a plain name the JavaScript, Java and Ruby rows record the receiver
  // (`api.save()` gives api, `obj.save` gives obj), while Python records the member. With a longer
  // chain or through `this` it is the member again: `this.save()` gives save,
  // `System.out.println()` gives println. Go's `fmt.Println(1)` and Rust's `Vec::new()` leave no
  // call.
  for (const RefCase& c : cases) {
    EXPECT_EQ(refs(parse(c.language, c.code)), c.expected) << c.language << ": " << c.code;
  }
}

// The bases named in the inheritance clauses of each language become
// "extends" and "implements" references on the first line of the declaring
// symbol; a type that is only used (constructed, a field's or a type
// argument's type, an array's element) stays a type use, and a base is no
// type use of its own.
// What is no call: a member written to, a name a parameter binds, the data
// of an instance read through its receiver. Calls and member references of
// other names stay as they are.
TEST(TreeSitterRules, WritesParametersAndInstanceDataAreNoCalls) {
  // The data of a class must be known before its methods are judged: `width` reads self.left above
  // the __init__ that assigns it, and still no reference results. Only the target of an assignment
  // is silent; its right side is read as usual, so `cls.__lt__ = other.__lt__` leaves one
  // reference. In TypeScript a constructor parameter with `private` counts as data of the class
  // too.
  const RefCase cases[] = {
      // writes: assignments, tuple targets, augmented assignments, increments
      {"python",
       "class Align:\n    def __init__(self, align):\n        self.align = align\n        self.top, self.right = 1, 2\n"
       "        self.count += 1\n",
       {}},
      {"python",
       "def total(cls):\n    cls.__eq__ = lambda a, b: a is b\n    cls.__lt__ = other.__lt__\n",
       {"3 reference __lt__"}},
      {"python", "obj.handler = self.on_save\n", {"1 reference on_save"}},
      {"javascript", "o.x = 1;\n[o.a, o.b] = pair;\no.n++;\no.m += 1;\nf(o.y);\n", {"5 call f", "5 reference y"}},
      // a read of data its class holds, wherever in the class it is assigned
      {"python",
       "class Padding:\n    def width(self):\n        return self.left + self.right\n"
       "    def __init__(self, pad):\n        self.left, self.right = pad\n",
       {}},
      {"python", "class Rule:\n    align = 'left'\n    def render(self):\n        return self.align\n", {}},
      // a method of the instance, or data of another object, is still used
      {"python",
       "class C:\n    def __init__(self):\n        self.x = 1\n        self.cb = self.on_save\n"
       "    def m(self, other):\n        return other.x, self.x\n",
       {"4 reference on_save", "6 reference x"}},
      {"python",
       "class C:\n    @staticmethod\n    def s(o):\n        o.x = 1\n        return o.x\n",
       {"5 reference x"}},
      {"typescript",
       "class K {\n  a = 1;\n  constructor(private api: Api) {}\n  m() { return [this.a, this.api, this.b, this.m2]; "
       "}\n"
       "  m3() { this.b = 2; const h = () => this.b; }\n}\n",
       {"1 type K", "3 type Api", "4 reference m2"}},
      {"javascript",
       "class K {\n  m() { return function () { return this.a; }; }\n  n() { this.a = 1; }\n}\n",
       {"2 reference a"}},
      // names a parameter binds: called, or called through
      {"ruby",
       "class Base\n  def go(list)\n    list.each do |argument|\n      argument.name\n      check(argument)\n    end\n"
       "    arguments.map { |a| a.size }\n  end\nend\n",
       {"5 call check", "7 call arguments"}},
      {"python",
       "def f(callback, *rest, key=None, **kw):\n    callback()\n    rest()\n    kw()\n    key.run()\n    g()\n",
       {"5 call run", "6 call g"}},
      {"python", "h = lambda fn: fn()\n", {}},
      {"javascript",
       "function f(api, {cb}, ...more) { api.save(); cb(); more(); other.save(); }\nconst g = (x) => x();\n",
       {"1 call other"}},
      {"typescript", "function f(api: Api, cb?: () => void) { api.save(); cb(); }\n", {"1 type Api"}},
      // (A call through a parameter of a declared class type is one of
      // that type's method, named so.)
      {"java",
       "class A { void f(Obj obj) { obj.run(); run(); list.forEach(x -> x.go()); } }\n",
       {"1 type Obj", "1 call run", "1 call run", "1 call list"}},
      {"java", "class A { <T> void f(T obj, int[] all) { obj.run(); all.clone(); } }\n", {"1 type T"}},
      {"csharp", "class A { void F(Obj obj, Func<int> g) { obj.Run(); g(); Run(); } }\n", {"1 call Run"}},
      {"go", "package p\nfunc f(fn func()) { fn(); g := func(h func()) { h() }; g() }\n", {"2 call g"}},
      {"rust", "fn f<F: Fn()>(g: F) { g(); let c = |h| h(); run(); }\n", {"1 type F", "1 type Fn", "1 call run"}},
      // a parameter binds only inside its function
      {"python", "def f(run):\n    pass\nrun()\n", {"3 call run"}},
  };
  // What counts as the instance depends on the function. An arrow function shares the `this`
  // around it, but a plain nested function has its own, so its this.a is still a reference. A
  // Python static method has no receiver, so o.x counts there. Parameters hide names only within
  // their function: `run()` after `def f(run)` is a call, and in Go `g`, a local variable and no
  // parameter, remains one.
  for (const RefCase& c : cases) {
    EXPECT_EQ(refs(parse(c.language, c.code)), c.expected) << c.language << ": " << c.code;
  }
}

// The lists also hold type uses, to show that a base is not counted a second time as one. In the
// TypeScript, Rust and Go rows the declared name itself appears as a type, whereas in the Java and
// C# rows it does not.
TEST(TreeSitterRules, InheritanceClauses) {
  // C# writes classes and interfaces in one list, so the spelling decides: after `class A :`,
  // Base<T> is extended while IFoo and NS.IBar are implemented, and `class Q : IOnly` has no base
  // class at all. An interface extends whatever it lists, and the `int` of an enum is no base. In
  // Python, metaclass=M and *bases are passed over, and a base made by a call, mixin(A), stays a
  // plain call.
  const RefCase cases[] = {
      {"java",
       "class A {}\nclass B { A make() { return new A(); } }\nclass C { A a; }\nclass F extends A {}\n"
       "class G { List<A> xs; }\nclass K { A[] arr; }\n",
       {"2 type A", "3 type A", "4 extends A", "5 type List", "5 type A", "6 type A"}},
      {"java",
       "@Service\npublic class S\n    extends java.util.AbstractList<E> implements Lookup<O>, p.Q {\n  int x;\n}\n",
       {"1 extends AbstractList", "1 implements Lookup", "1 implements Q", "3 type util", "3 type E", "3 type O"}},
      {"java",
       "interface Q extends R, S {}\nenum E implements I { V }\n",
       {"1 extends R", "1 extends S", "2 implements I"}},
      {"typescript",
       "interface Ob<T> { subject: Subject<T> }\nclass Sub<T> extends Subject<T> implements ns.Closer {}\n",
       {"1 type Ob", "1 type T", "1 type Subject", "2 extends Subject", "2 implements Closer", "2 type Sub",
        "2 type T"}},
      {"typescript",
       "interface Q extends R, ns.S<T> {}\nabstract class C extends React.Component<P> {}\nclass M extends mixin(A) "
       "{}\n",
       {"1 extends R", "1 extends S", "1 type Q", "1 type T", "2 extends Component", "2 type C", "2 type P",
        "3 type M", "3 call mixin"}},
      {"tsx",
       "export class App extends Base implements Props {}\n",
       {"1 extends Base", "1 implements Props", "1 type App"}},
      {"javascript",
       "class B extends A {}\nclass C extends React.Component {}\n",
       {"1 extends A", "2 extends Component"}},
      {"csharp",
       "class A : Base<T>, IFoo, NS.IBar { }\nstruct S : IEq {}\ninterface I : IA, IB {}\nenum E : int { X }\n"
       "class Q : IOnly {}\nclass P(int x) : B(x) {}\n",
       {"1 extends Base", "1 implements IFoo", "1 implements IBar", "2 implements IEq", "3 extends IA", "3 extends IB",
        "5 implements IOnly", "6 extends B"}},
      {"python",
       "class B(A, models.Model, Generic[T], metaclass=M, *bases):\n    pass\nclass D(mixin(A)):\n    pass\n",
       {"1 extends A", "1 extends Model", "1 extends Generic", "3 call mixin"}},
      {"php",
       "<?php\nclass B extends A implements I, \\NS\\J {}\ninterface Q extends R, S {}\nenum E: string implements I "
       "{}\n",
       {"2 extends A", "2 implements I", "2 implements J", "3 extends R", "3 extends S", "4 implements I"}},
      {"ruby",
       "class B < A\nend\nclass C < ActiveRecord::Base; end\nclass D < Struct.new(:a); end\n",
       {"1 extends A", "3 extends Base", "4 call new"}},
      // The traits a type implements belong to the type, wherever its impl
      // blocks stand; a blanket impl implements them for no type.
      {"rust",
       "pub struct Stream { a: u32 }\nimpl AsyncRead for Stream {}\nimpl<T: Read> io::Read for Wrap<T> {}\n"
       "impl<T> Blanket for T {}\ntrait A: B + fmt::Debug + 'static {}\nimpl AsyncWrite for Stream {}\n",
       {"1 type Stream", "1 implements AsyncRead", "2 type Stream", "3 implements Read", "3 type T", "3 type Read",
        "3 type Wrap", "4 type T", "4 type Blanket", "5 extends B", "5 extends Debug", "5 type A",
        "1 implements AsyncWrite", "6 type Stream"}},
      // Go: embedded fields and embedded interfaces; a union is a constraint.
      {"go",
       "package p\ntype S struct {\n\tBase\n\t*io.Reader\n\tx int\n}\ntype I interface {\n\tio.Closer\n\tint | "
       "float64\n}\n",
       {"2 extends Base", "2 extends Reader", "2 type S", "5 type int", "7 extends Closer", "7 type I", "9 type int",
        "9 type float64"}},
  };
  for (const RefCase& c : cases) {
    EXPECT_EQ(refs(parse(c.language, c.code)), c.expected) << c.language << ": " << c.code;
  }
}

// Where a base's name is to be looked up: the qualifier it is written with,
// or, for a name alone that the file declares around the declaring type,
// that scope; and calls written as a name alone in the languages whose bare
// names reach no method.
TEST(TreeSitterRules, ReferenceScopes) {
  // Like refs(), but with the scope in brackets, so that an empty scope is visible as [] and
  // cannot be confused with a scope that was not compared.
  auto scoped = [](const ParseResult& r) {
    Strings out;
    for (const ReferenceInfo& ref : r.references) {
      // Types and imports are dropped to keep the rows short; what remains are bases, calls and
      // member references, the kinds whose scopes this table is about.
      if (ref.kind == "type" || ref.kind == "import" || ref.kind == "import_module") continue;
      out.push_back(std::to_string(ref.line) + " " + ref.kind + " " + ref.name + " [" + ref.scope + "]");
    }
    return out;
  };
  // For a base the scope is the qualifier with dots, whatever the language writes: \App\Models\A
  // gives App.Models. A leading dot means that the file itself declares the name: [.] at its top
  // level, [.HashMap] inside that class. Node extended from outside HashMap is not visible there
  // and gets []. Ruby's [^A.B] marks a name written inside A.B that the file does not declare, and
  // Known is found even though it is declared after its use.
  const RefCase cases[] = {
      {"java",
       "class HashMap<K,V> {\n  static class Node<K,V> implements Map.Entry<K,V> {}\n  static class TreeNode "
       "extends LinkedHashMap.Entry<K,V> {}\n  static class Tail extends Node<K,V> implements java.util.RandomAccess "
       "{}\n}\nclass Other extends Node implements Outer<T>.Inner {}\nclass Top extends HashMap {}\n",
       {"2 implements Entry [Map]", "3 extends Entry [LinkedHashMap]", "4 extends Node [.HashMap]",
        "4 implements RandomAccess [java.util]", "6 extends Node []", "6 implements Inner [Outer]",
        "7 extends HashMap [.]"}},
      {"go",
       "package bufio\ntype Reader struct{}\ntype T struct {\n\tio.Reader\n\t*Reader\n\tsync.Mutex\n}\n",
       {"3 extends Reader [io]", "3 extends Reader [.]", "3 extends Mutex [sync]"}},
      {"python",
       "from django.db import models\nclass Field:\n    pass\nclass A(models.Field, Field, django.db.models.Model, "
       "Other):\n    class Inner(Field):\n        pass\n",
       // A qualified base is the base alone: no call of its names.
       {"4 extends Field [models]", "4 extends Field [.]", "4 extends Model [django.db.models]", "4 extends Other []",
        "5 extends Field [.]"}},
      {"ruby", "class C < ActiveRecord::Base; end\n", {"1 extends Base [ActiveRecord]"}},
      // Written alone inside a class it names, Ruby looks in that class first.
      {"ruby",
       "module A\n  class B\n    class C < Base; end\n    class D < Known; end\n    class Known; end\n  end\nend\n",
       {"3 extends Base [^A.B]", "4 extends Known [.A.B]"}},
      {"php", "<?php\nclass B extends \\App\\Models\\A {}\n", {"2 extends A [App.Models]"}},
      {"rust",
       "trait Read {}\nstruct S;\nimpl io::Read for S {}\nimpl Read for S {}\n",
       {"2 implements Read [io]", "2 implements Read [.]"}},
      {"csharp",
       "namespace N { class A : System.Exception, IFoo {} }\n",
       {"1 extends Exception [System]", "1 implements IFoo []"}},
      {"typescript", "class A extends ns.Base {}\nclass B extends A {}\n", {"1 extends Base [ns]", "2 extends A [.]"}},
      // calls: a name alone, or through a receiver
      {"python",
       "def f():\n    super().save()\n    foo()\n    self.bar()\n",
       {"2 call save [=super()]", "2 call super [()]", "3 call foo [()]", "4 call bar [=self]"}},
      {"javascript",
       "foo();\nthis.save();\na.b.c();\n",
       {"1 call foo [()]", "2 call save [=]", "3 call c [=a.b]", "3 reference b [=a]"}},
      {"typescript", "run(1);\n", {"1 call run [()]"}},
      {"java", "class A { void f() { run(); obj.go(); } }\n", {"1 call run [@0]", "1 call obj []"}},
      // Java calls through a variable whose declared type the file tells:
      // the method's name, its argument count and the type as written.
      {"java",
       "class A {\n  private Lock held;\n  void f(Map.Entry<K, V> e, Node[] all) {\n    Sem s = make();\n"
       "    s.acquire(1, 2);\n    e.getKey();\n    held.lock();\n    this.held.unlock();\n"
       "    for (Item it : items) { it.use(); }\n    all.clone();\n    var v = s;\n    v.go();\n"
       "    Runnable r = () -> { Sem s2 = null; s2.acquire(); };\n  }\n"
       "  void g(Sem... held) { held.clone(); }\n}\nrecord R(Sem s) { void h() { s.go(); } }\n",
       {"4 call make [@0]", "5 call acquire [%2:Sem]", "6 call getKey [%0:Map.Entry]", "7 call lock [%0:Lock]",
        "8 call unlock [%0:Lock]", "9 call use [%0:Item]", "12 call v []",
        "13 call acquire [%0:Sem]", "17 call go [%0:Sem]"}},
      // calls through the instance of the class around them
      {"python",
       "class C:\n    def f(self):\n        self.g()\n        other.g()\n    @classmethod\n    def h(cls):\n"
       "        cls.g()\n        return self.cb\n    def k(self):\n        return self.cb\n",
       {"3 call g [@]", "4 call g [=other]", "7 call g [@]", "8 reference cb [=self]", "10 reference cb [@]"}},
      {"javascript",
       "class K {\n  m() { this.n(); return () => this.o(); }\n}\nfunction f() { this.p(); }\n",
       {"2 call n [@]", "2 call o [@]", "4 call p [=]"}},
      {"java", "class A { void f() { this.go(); super.go(); } }\n", {"1 call go [@0]", "1 call go []"}},
      {"java",
       "class A { void f() { acquire(1); acquire(1, 2, 3); } }\n",
       {"1 call acquire [@1]", "1 call acquire [@3]"}},
      {"csharp",
       "class A { void F() { Run(); this.Go(); obj.Go(); } }\n",
       {"1 call Run [@]", "1 call Go [@]", "1 call obj []"}},
      // a member of a literal or of a builtin value is no symbol here
      {"python",
       "def f(items, *args, opts: dict, name: str = '', **kwargs):\n    ', '.join(items)\n    kwargs.pop('a')\n"
       "    args.count(1)\n    opts.get('b')\n    name.strip()\n    found = []\n    found.append(1)\n"
       "    seen = dict()\n    seen.items()\n    items.append(2)\n    [1].index(1)\n    os.path.join('a')\n",
       {"9 call dict [()]", "11 call append [=items]", "13 call join [=os.path]", "13 reference path [=os]"}},
      {"javascript", "'a,b'.split(',');\n[1, 2].map(f);\n`x`.trim();\n", {}},
      {"ruby",
       "class A\n  def f(x)\n    merge(x)\n    self.save\n    @opts.merge(x)\n  end\nend\n",
       {"3 call merge [@]", "4 call save [@]", "5 call merge []"}},
      // Go and Rust: a call of a name alone, which reaches no method.
      {"go", "package p\nfunc f() { run(); len(x); t.m() }\n", {"2 call run [()]", "2 call len [()]"}},
      {"rust", "fn f() { put_back(a); itertools::multizip(b); s.push(1); }\n",
       {"1 call put_back [()]"}},
      // a member call on a local is a call of the member alone
      {"javascript", "class G {\n  code(x) {}\n  p() {\n    const code = [1];\n    code.push(2);\n  }\n}\n", {}},
      {"ruby",
       "class U\n  def f(o)\n    self.scheme = o\n    \"a\".dup\n    [].dup\n    {}.merge!(o)\n    Hash.new(o).merge!(o)\n"
       "    a = 1\n    a.succ\n    b ||= a.pred\n    b.succ\n    o.x\n  end\nend\n",
       {"3 call scheme= [@]", "7 call new []"}},
  };
  // For a call the first character tells the form: () is a name written alone, = is followed by
  // the receiver as written (=a.b), and @ is the instance of the class around it. `this` outside a
  // class leaves a lone =, and `self` in a Python class method, whose receiver is cls, stays
  // =self. Java adds the number of arguments, so acquire(1) and acquire(1, 2, 3) on one line
  // remain two references, @1 and @3.
  for (const RefCase& c : cases) {
    // Java's %2:Sem is a call with two arguments on a variable declared as Sem; type arguments are
    // dropped, so Map.Entry<K, V> gives Map.Entry. `var v` tells no type and falls back to the
    // receiver's name. Calls on values known to be builtin leave nothing: in Python that covers
    // literals, *args, **kwargs, parameters annotated dict or str, and locals set from [] or
    // dict(). The parameter `items` has no annotation, so items.append(2) is still recorded.
    EXPECT_EQ(scoped(parse(c.language, c.code)), c.expected) << c.language << ": " << c.code;
  }
}

}  // namespace
}  // namespace zn
