// The engine's entry points: results for missing grammars and unreadable
// files, per-thread parsers and Ruby caches, concurrent use, deep and
// oversized inputs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engines/treesitter/treemem.hpp"
#include "engines/treesitter/treesitter.hpp"
#include "kit/digest.hpp"
#include "kit/log.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;

// Owns one directory on disk for the length of a scope: the constructor creates it and the
// destructor deletes it with everything in it. Keep it a local of the test and pass it by
// reference, since a copy holds the same path and would delete the directory as well when it dies.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the six X characters, so the template must be a mutable
    // string and must end in them. The pointer it returns is into this same buffer, and the
    // assignment to path_ copies the name out before the buffer goes away.
    std::string tmpl = (fs::temp_directory_path() / "zn-ts-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Returns the full path so that a call can stand directly inside parse_file(). The stream is a
  // temporary: it is flushed and closed at the end of its statement, so the bytes are on disk
  // before the path is handed back. Binary mode keeps newlines and non-UTF-8 bytes as given.
  fs::path write(const std::string& name, const std::string& bytes) const {
    fs::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  fs::path path_;
};

constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Empty text is a successful parse and not an error: path and language come back as passed, and
// the hash is that of zero bytes.
TEST(TreeSitterEngine, EmptyPythonText) {
  TreeSitterEngine engine;
  ParseResult r = engine.parse_content("", "python", "src/empty.py");
  EXPECT_EQ(r.path, "src/empty.py");
  EXPECT_EQ(r.language, "python");
  EXPECT_EQ(r.content_hash, kEmptySha256);
  EXPECT_TRUE(r.symbols.empty());
  EXPECT_TRUE(r.references.empty());
  EXPECT_TRUE(r.errors.empty());
}

TEST(TreeSitterEngine, LanguageWithoutGrammarIsOneErrorText) {
  TreeSitterEngine engine;
  // "Python" shows that the lookup is by exact, case-sensitive name, because "python" has a
  // grammar. "makefile" is a language that detection does return for a file, as ParseFile below
  // shows, and yet it has no grammar.
  for (const char* language : {"cobol", "Python", "makefile"}) {
    // Declared inside the loop so that each language starts with an empty capture; the check below
    // compares the whole list of debug messages, first the grammar lookup and then the parser line
    // with the path.
    log::ScopedCapture capture;
    ParseResult r = engine.parse_content("def f(): pass\n", language, "/abs/a.py");
    EXPECT_EQ(r.content_hash, kit::sha256_hex("def f(): pass\n"));
    EXPECT_TRUE(r.symbols.empty());
    EXPECT_TRUE(r.references.empty());
    EXPECT_EQ(r.errors, std::vector<std::string>{std::string("No parser available for ") + language});
    EXPECT_EQ(r.path, "/abs/a.py");
    EXPECT_EQ(
        capture.messages(log::DEBUG),
        (std::vector<std::string>{std::string("No tree-sitter grammar available for language=") + language,
                                  std::string("No parser available for language=") + language + " path=/abs/a.py"}));
    // The engine is shared by the three rounds, so a count still at zero after the last one shows
    // that no failed lookup leaves an entry behind, not even an empty one.
    EXPECT_EQ(engine.thread_parser_count_for_testing(), 0u) << "nothing is stored for " << language;
  }
}

// Two TypeScript files share one parser, while "tsx" is a name of its own and adds a second. The
// count is also separate per engine: `other` reports zero on the very thread where `engine`
// already holds two.
TEST(TreeSitterEngine, ParsersAreKeptPerThreadAndLanguageName) {
  TreeSitterEngine engine;
  engine.parse_content("let a = 1;", "typescript", "a.ts");
  engine.parse_content("let b = 2;", "typescript", "b.ts");
  EXPECT_EQ(engine.thread_parser_count_for_testing(), 1u);
  engine.parse_content("let c = <div/>;", "tsx", "c.tsx");
  EXPECT_EQ(engine.thread_parser_count_for_testing(), 2u);
  // A new thread sees none of the two parsers made on the main thread. The join at the end of the
  // statement keeps the captured engine alive for as long as the thread uses it.
  std::thread([&] { EXPECT_EQ(engine.thread_parser_count_for_testing(), 0u); }).join();
  TreeSitterEngine other;
  EXPECT_EQ(other.thread_parser_count_for_testing(), 0u);
}

TEST(TreeSitterEngine, SyntaxErrorsAreNoErrors) {
  TreeSitterEngine engine;
  ParseResult r =
      engine.parse_content("def ok():\n    pass\n\ndef broken(:\n\nclass Fine:\n    pass\n", "python", "b.py");
  EXPECT_TRUE(r.errors.empty());
  std::vector<std::string> names;
  for (const Symbol& s : r.symbols) names.push_back(s.fqn());
  // Only the definitions before and after the broken one are looked for. What the broken line
  // itself yields is left open, so a grammar that recovers differently does not upset the test.
  // The prefix "b" comes from the path b.py.
  EXPECT_NE(std::find(names.begin(), names.end(), "b.ok"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "b.Fine"), names.end());
}

TEST(TreeSitterEngine, RubyVisibilityNeverCarriesOverToTheNextFile) {
  TreeSitterEngine engine;
  // Both class bodies start at row 1, column 2.
  ParseResult first = engine.parse_content("class A\n  private\n  def a; end\nend\n", "ruby", "a.rb");
  ASSERT_EQ(first.symbols.size(), 2u);
  // The symbols come in walk order, the class first and its method second, so index 1 is the
  // method `a`, made private by the bare `private` line above it.
  EXPECT_FALSE(first.symbols[1].is_export());
  // The cache is still filled after the parse has returned, with one entry for the one class body.
  // Emptying it therefore has to happen when the next parse runs; otherwise the entry for A's body
  // could answer for B's body, which begins at the same position.
  EXPECT_EQ(engine.thread_ruby_cache_size_for_testing(), 1u);
  ParseResult second = engine.parse_content("class B\n  def b; end\n  def c; end\nend\n", "ruby", "b.rb");
  ASSERT_EQ(second.symbols.size(), 3u);
  EXPECT_TRUE(second.symbols[1].is_export());
  EXPECT_TRUE(second.symbols[2].is_export());
  // A Python file has no use for the Ruby cache, yet parsing one must empty it too, so the
  // clearing may not depend on the language of the next file.
  engine.parse_content("x = 1\n", "python", "c.py");
  EXPECT_EQ(engine.thread_ruby_cache_size_for_testing(), 0u);
}

TEST(TreeSitterEngine, ConcurrentParsesMatchSequentialOnes) {
  std::vector<std::pair<std::string, std::string>> files;  // (language, content)
  const fs::path corpus = fs::path(ZN_TESTDATA_DIR) / "treesitter";
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".golden") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // The directory that holds a fixture names its language: a file in treesitter/python is parsed
    // as "python". File names and extensions play no part here.
    files.emplace_back(entry.path().parent_path().filename().string(), ss.str());
  }
  // Stops the test when the corpus is not found. With no files the loops below would have nothing
  // to compare and the test would pass without checking anything.
  ASSERT_GE(files.size(), 16u);
  TreeSitterEngine engine;
  std::vector<ParseResult> expected;
  // The reference results are made first, on this thread alone. The path "f" has to be the same
  // here and in the threads, because qualified names begin with a prefix taken from the path.
  for (const auto& [language, content] : files) expected.push_back(engine.parse_content(content, language, "f"));

  std::vector<std::thread> threads;
  // One counter per thread, all allocated before the first thread starts. Each thread writes only
  // its own element, so no lock is needed, and the totals are read only after every thread has
  // been joined.
  std::vector<int> mismatches(6, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < files.size(); ++i) {
          // Each thread starts three files further on than the one before: with 20 files, thread 0
          // begins at file 0 and thread 2 at file 6. Different languages are thus parsed at the
          // same time, and the modulo still takes each thread through all the files in every
          // round.
          size_t k = (i + t * 3) % files.size();
          ParseResult r = engine.parse_content(files[k].second, files[k].first, "f");
          if (r.symbols != expected[k].symbols || r.references != expected[k].references) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(TreeSitterEngine, DeeplyNestedInputsAreWalkedWithoutRecursion) {
  TreeSitterEngine engine;
  constexpr int kDepth = 100000;
  {
    // 100,000 opening and as many closing brackets. A walk that called itself once per level would
    // need 100,000 stack frames here. Arrays without keys declare nothing, hence no symbols and,
    // just as important, no errors.
    ParseResult r = engine.parse_content(std::string(kDepth, '[') + std::string(kDepth, ']'), "json", "deep.json");
    EXPECT_TRUE(r.symbols.empty());
    EXPECT_TRUE(r.errors.empty());
  }
  {
    // The call sits at the very bottom of the parentheses, so the single reference proves that the
    // walk reached the deepest level and did not merely give up quietly on the way.
    std::string code = "x = " + std::string(kDepth, '(') + "f(1)" + std::string(kDepth, ')') + "\n";
    ParseResult r = engine.parse_content(code, "python", "deep.py");
    EXPECT_EQ(r.references.size(), 1u);
  }
  {
    // Keys nested 20 000 deep: their names nest too; the walk stops at the
    // bound of the file's records (before the FQN budget) instead of
    // building gigabytes of names.
    constexpr int kKeyDepth = 20000;
    std::string code;
    // Each level costs 5 bytes to open and 1 to close, so with the value the file has 120,001
    // bytes. The bound is then 48 * 120,001 + 65,536 = 5,825,584 bytes, which the warning gives as
    // 5 MB. The name at level n has 4 + 2n bytes, so the sum of the names grows with the square of
    // the depth.
    for (int i = 0; i < kKeyDepth; ++i) code += "{\"k\":";
    code += "1" + std::string(kKeyDepth, '}');
    log::ScopedCapture capture;
    ParseResult r = engine.parse_content(code, "json", "deep.json");
    // The symbols found before the stop are kept: the result is cut short, not thrown away. The
    // two limits only frame the count, since the exact number depends on the size of a record.
    EXPECT_GT(r.symbols.size(), 1000u);
    EXPECT_LT(r.symbols.size(), size_t{kKeyDepth});
    EXPECT_EQ(r.symbols[2].fqn(), "deep.k.k.k");
    auto warnings = capture.messages(log::WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "Extraction stopped: the symbols and references of the file exceed their memory bound of 5 MB (48 "
              "bytes per byte of the file and 64 KB, 128 MB at most) (path=deep.json)");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.errors[0].starts_with("Extraction stopped: ")) << r.errors[0];
  }
}

// Nesting a few hundred deep in one small file: each grammar's scanner keeps
// a state entry per open level, and the parse must neither overwrite memory
// (the file is parsed, or refused with its reason) nor spoil the next parse
// on the same thread.
TEST(TreeSitterEngine, DeepNestingInEveryGrammarIsParsedOrRefused) {
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // Builds a text line by line, calling line_of with 0 to n - 1, so that the indentation or the
  // number of marks can grow with the line. It serves the cases whose depth builds up over many
  // lines, where repeat() serves those on a single line.
  auto lines = [](int n, auto line_of) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line_of(i);
    return out;
  };
  auto indent = [](int n) { return std::string(static_cast<size_t>(n), ' '); };
  // One input and its expected outcome. With `refused` set, the parse must give exactly one error
  // about nesting and no symbols. Without it, no error may begin with "Parse error", though other
  // errors, such as extraction that stopped early, are allowed.
  struct Case {
    const char* name;
    const char* language;
    std::string content;
    bool refused;
  };
  // Several cases come in pairs on both sides of a limit: 100 block quotes pass and 300 are
  // refused, a YAML list passes at 200 and is refused at 300. Depth alone does not decide: 600
  // Python blocks pass, but the same 600 with a triple-quoted string at the bottom are refused,
  // and YAML flow sequences pass at 300 where block lists do not.
  const std::vector<Case> cases = {
      {"markdown, one line of 300 >", "markdown", std::string(300, '>') + " x\n", true},
      {"markdown, 300 > with blanks", "markdown", repeat("> ", 300) + "x\n", true},
      {"markdown, 100 > (within the parser)", "markdown", std::string(100, '>') + " x\n", false},
      {"markdown, 300 list items on one line", "markdown", repeat("- ", 300) + "x\n", true},
      {"markdown, 300 ordered items on one line", "markdown", repeat("1. ", 300) + "x\n", true},
      {"markdown, lists indented 300 deep", "markdown", lines(300, [&](int i) { return indent(2 * i) + "- x\n"; }),
       true},
      {"markdown, block quotes 300 deep over lines", "markdown",
       lines(300, [&](int i) { return std::string(static_cast<size_t>(i + 1), '>') + " x\n"; }), true},
      {"markdown, one line of 20 000 >", "markdown", std::string(20000, '>') + " x\n", true},
      {"markdown, a long thematic break", "markdown", "# T\n\n" + std::string(5000, '-') + "\n\ntext\n", false},
      {"yaml, list 300 deep", "yaml", repeat("- ", 300) + "x\n", true},
      {"yaml, list 200 deep (within the parser)", "yaml", repeat("- ", 200) + "x\n", false},
      {"yaml, block mappings 280 deep", "yaml",
       lines(280, [&](int i) { return indent(i) + "k" + std::to_string(i) + ":\n"; }) + indent(280) + "v\n", true},
      {"yaml, lists of mappings 300 deep", "yaml",
       lines(300, [&](int i) { return indent(2 * i) + "- k:\n"; }) + indent(600) + "v\n", true},
      {"yaml, flow sequences 300 deep", "yaml", std::string(300, '[') + std::string(300, ']') + "\n", false},
      {"yaml, flow mappings 300 deep", "yaml", repeat("{a: ", 300) + "1" + std::string(300, '}') + "\n", false},
      {"python, blocks 600 deep", "python",
       lines(600, [&](int i) { return indent(i) + "if x:\n"; }) + indent(600) + "pass\n", false},
      {"python, a string 600 blocks deep", "python",
       lines(600, [&](int i) { return indent(i) + "if x:\n"; }) + indent(600) + "s = \"\"\"a\nb\"\"\"\n", true},
      {"python, blocks 300 deep", "python",
       lines(300, [&](int i) { return indent(i) + "if x:\n"; }) + indent(300) + "pass\n", false},
      {"python, lists 300 deep", "python", "x = " + std::string(300, '[') + std::string(300, ']') + "\n", false},
      {"python, f-strings 300 deep", "python", "x = " + repeat("f'{", 300) + "1" + repeat("}'", 300) + "\n", false},
      {"ruby, interpolation 300 deep", "ruby", "x = " + repeat("\"#{", 300) + "1" + repeat("}\"", 300) + "\n", false},
      {"ruby, 300 heredocs open at once", "ruby",
       [&] {
         std::string code = "f(";
         // Gives f(<<W0, <<W1, ...) with all 300 heredocs opened on one line. The loop after it
         // writes the terminators in the order of opening, since Ruby reads the bodies in that
         // order; every body is empty.
         for (int i = 0; i < 300; ++i) code += (i ? ", <<W" : "<<W") + std::to_string(i);
         code += ")\n";
         for (int i = 0; i < 300; ++i) code += "W" + std::to_string(i) + "\n";
         return code;
       }(),
       false},
      {"javascript, arrays 300 deep", "javascript", "x = " + std::string(300, '[') + std::string(300, ']') + ";\n",
       false},
      {"javascript, templates 300 deep", "javascript", "x = " + repeat("`${", 300) + "1" + repeat("}`", 300) + ";\n",
       false},
      {"typescript, blocks 300 deep", "typescript", repeat("{", 300) + repeat("}", 300) + "\n", false},
      {"tsx, elements 300 deep", "tsx", "x = " + repeat("<a>", 300) + repeat("</a>", 300) + ";\n", false},
      {"java, blocks 300 deep", "java", "class A { void f() " + repeat("{", 300) + repeat("}", 300) + " }\n", false},
      {"go, blocks 300 deep", "go", "package p\nfunc f() " + repeat("{", 300) + repeat("}", 300) + "\n", false},
      {"csharp, interpolation 300 deep", "csharp",
       "class A { string s = " + repeat("$\"{", 300) + "1" + repeat("}\"", 300) + "; }\n", false},
      {"rust, blocks 300 deep", "rust", "fn f() " + repeat("{", 300) + repeat("}", 300) + "\n", false},
      {"php, arrays 300 deep", "php", "<?php $x = " + std::string(300, '[') + std::string(300, ']') + ";\n", false},
      {"sql, subqueries 300 deep", "sql", "SELECT " + std::string(300, '(') + "1" + std::string(300, ')') + ";\n",
       false},
      {"json, objects 300 deep", "json", repeat("{\"a\":", 300) + "1" + std::string(300, '}'), false},
      {"toml, arrays 300 deep", "toml", "a = " + std::string(300, '[') + std::string(300, ']') + "\n", false},
      {"xml, elements 300 deep", "xml", repeat("<a>", 300) + repeat("</a>", 300) + "\n", false},
  };
  TreeSitterEngine engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = engine.parse_content(c.content, c.language, "deep");
    if (c.refused) {
      ASSERT_EQ(r.errors.size(), 1u);
      EXPECT_TRUE(r.errors[0].starts_with("Parse error: nesting too deep")) << r.errors[0];
      EXPECT_TRUE(r.symbols.empty());
    } else {
      for (const std::string& e : r.errors) EXPECT_FALSE(e.starts_with("Parse error")) << e;
    }
    // The thread's parser of the language is whole after it.
    ParseResult next = engine.parse_content("# Title\n", "markdown", "next.md");
    EXPECT_TRUE(next.errors.empty());
  }
  // Two separate limits with two texts. 300 marks are below the 4080 blocks allowed per line and
  // fail only on the size of the parser's state; 20,000 marks already exceed the count for the
  // line. Clients may see either text, so both are fixed word for word.
  EXPECT_EQ(engine.parse_content(std::string(300, '>') + " x\n", "markdown", "q.md").errors[0],
            "Parse error: nesting too deep: the markdown parser's state of the open levels exceeds 1024 bytes");
  EXPECT_EQ(engine.parse_content(std::string(20000, '>') + " x\n", "markdown", "q.md").errors[0],
            "Parse error: nesting too deep: line 1 opens up to 20001 nested blocks (at most 4080)");
}

// A syntax tree takes a hundred bytes and more per byte of its file: each
// parse holds a reservation of its file's bound out of one for the process
// (a second parse waits while the first holds it all), and a tree that grows
// past its bound ends the parse, refusing the file with the reason; the
// thread's parser serves the next file.
TEST(TreeSitterEngine, ATreePastItsMemoryBoundIsRefusedAndParsesWaitForRoom) {
  TreeSitterEngine engine;
  std::string dense;
  // Two bytes per statement and several tree nodes for each, 200,000 bytes in all: a small file
  // with a large tree. The same text is parsed again at the end under the default bounds, where it
  // must succeed.
  for (int i = 0; i < 100000; ++i) dense += "a;";
  // Lowered bounds let inputs of a few hundred kilobytes run past their limit. They hold for the
  // whole process and not just for this engine, so the test has to put the defaults back before it
  // ends.
  ts::set_tree_memory_bounds_for_testing({16, size_t{1} << 20, size_t{64} << 20});
  struct Case {
    const char* language;
    std::string content;
  };
  // Three grammars reach the bound with different shapes: short statements, 200,000 blank lines
  // followed by 100,000 one-name lines, and an array of 100,001 empty arrays.
  const Case cases[] = {
      {"javascript", dense},
      {"python", std::string(200000, '\n') +
                     [] {
                       std::string s;
                       for (int i = 0; i < 100000; ++i) s += "a\n";
                       return s;
                     }()},
      {"json", "[" +
                   [] {
                     std::string s = "[]";
                     for (int i = 0; i < 100000; ++i) s += ",[]";
                     return s;
                   }() +
                   "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const ParseResult r = engine.parse_content(c.content, c.language, "dense");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.errors[0].starts_with("Parse error: the syntax tree exceeds its memory bound of ")) << r.errors[0];
    EXPECT_TRUE(engine.parse_content("def f():\n    return 1\n", "python", "next.py").errors.empty());
    // Checked after one refused and one successful parse, so both ways out must give their
    // reservation back. Anything left over would shrink the room for every later parse in the
    // process.
    EXPECT_EQ(ts::tree_memory_reserved_for_testing(), 0u);
  }
  {
    // All the room held: a parse on another thread waits until it is free.
    ts::set_tree_memory_bounds_for_testing({16, size_t{1} << 20, size_t{1} << 20});
    // This differs from the first set of bounds only in the last number: with 1 MB in place of 64
    // MB, one reservation for a file of zero bytes takes all the room. The optional allows it to
    // be released in the middle of the block by reset().
    std::optional<ts::TreeMemoryReservation> held(std::in_place, 0);
    std::promise<size_t> done;
    std::thread other(
        [&] { done.set_value(engine.parse_content("def f():\n    pass\n", "python", "x.py").symbols.size()); });
    std::future<size_t> parsed = done.get_future();
    // A timeout is the expected result: the other thread is still waiting for room. A slow machine
    // cannot make this fail, because a thread that starts late has not finished either.
    EXPECT_EQ(parsed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Has to come before parsed.get(); with the reservation still held, the other thread would
    // never finish and get() would wait forever.
    held.reset();
    EXPECT_EQ(parsed.get(), 1u);
    other.join();
  }
  ts::set_tree_memory_bounds_for_testing({});
  EXPECT_TRUE(engine.parse_content(dense, "javascript", "dense.js").errors.empty());
}

TEST(TreeSitterEngine, ReferencesComeFromSubtreesTheSymbolRulesSkip) {
  // The second `k` repeats a key: the symbol rules leave its subtree out,
  // the references inside it still count, in the file's order.
  TreeSitterEngine engine;
  const std::string code =
      "- k: *a\n"
      "- k: {x: *b}\n"
      "- m: {n: *c}\n";
  ParseResult r = engine.parse_content(code, "yaml", "pkg/mod.yaml");
  std::vector<std::string> fqns;
  for (const Symbol& s : r.symbols) fqns.push_back(s.fqn());
  EXPECT_EQ(fqns, (std::vector<std::string>{"pkg.mod.k", "pkg.mod.m", "pkg.mod.m.n"}));
  std::vector<std::pair<std::string, int64_t>> calls;
  for (const ReferenceInfo& ref : r.references) calls.emplace_back(ref.name, ref.line);
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, int64_t>>{{"a", 1}, {"b", 2}, {"c", 3}}));

  // After the FQN budget stops the symbols, the references of the rest of
  // the file are still read.
  std::string yaml = "{" + std::string(1 << 20, 'k') + ": {";
  for (int i = 0; i < 100; ++i) yaml += (i ? ", " : "") + std::string("n") + std::to_string(i) + ": 1";
  yaml += "}, v: *tail}\n";
  log::ScopedCapture capture;
  // The names' own budget, apart from the bound of the file's records.
  set_record_bounds_for_testing({48, size_t{64} << 20, size_t{256} << 20});
  ParseResult wide = engine.parse_content(yaml, "yaml", "wide.yaml");
  // The defaults are restored before any check, so an assertion that leaves the test early cannot
  // pass the raised bounds on to the tests that run after it.
  set_record_bounds_for_testing({});
  // The file has 102 keys: the long one, the hundred below it and `v`. The alias under `v` comes
  // after the point where symbols stop, so finding "tail" shows that reading went on to the end.
  EXPECT_LT(wide.symbols.size(), 101u);
  EXPECT_EQ(capture.messages(log::WARNING).size(), 1u);
  ASSERT_EQ(wide.references.size(), 1u);
  EXPECT_EQ(wide.references[0].name, "tail");

}

TEST(TreeSitterEngine, FqnBudgetBoundsWideFilesUnderALongName) {
  // One long key above many small ones: each small key's FQN repeats it.
  TreeSitterEngine engine;
  const std::string long_key(1 << 20, 'k');
  // The outer key is 1 MB long and each small key repeats it in its qualified name, so 100 short
  // keys would need about 100 MB of names from a file of little more than 1 MB.
  std::string code = "{\"" + long_key + "\": {";
  for (int i = 0; i < 100; ++i) code += (i ? ", " : "") + std::string("\"n") + std::to_string(i) + "\": 1";
  code += "}}";
  log::ScopedCapture capture;
  // The names' own budget, apart from the bound of the file's records.
  set_record_bounds_for_testing({48, size_t{64} << 20, size_t{256} << 20});
  ParseResult r = engine.parse_content(code, "json", "wide.json");
  set_record_bounds_for_testing({});
  size_t total = 0;
  for (const Symbol& s : r.symbols) total += s.fqn().size();
  EXPECT_LE(total, MAX_FQN_BYTES_PER_FILE);
  // The lower limit guards against a budget that stops too early: more than 30 symbols means some
  // 30 MB of names were accepted. The upper one shows that it did stop, since the file holds 101
  // keys.
  EXPECT_GT(r.symbols.size(), 30u);
  EXPECT_LT(r.symbols.size(), 101u);
  EXPECT_EQ(capture.messages(log::WARNING).size(), 1u);
}

TEST(TreeSitterEngine, ParseFile) {
  TempDir dir;
  TreeSitterEngine engine;
  // An empty optional means that the file's name gives no language. Any other failure below still
  // returns a result that carries its error, so callers can tell "not for this engine" from "could
  // not be read".
  EXPECT_FALSE(engine.parse_file(dir.write("notes.txt", "hello")).has_value());

  auto makefile = engine.parse_file(dir.write("Makefile", "all:\n\techo hi\n"));
  ASSERT_TRUE(makefile);
  EXPECT_EQ(makefile->language, "makefile");
  EXPECT_EQ(makefile->content_hash, kit::sha256_hex("all:\n\techo hi\n"));
  EXPECT_EQ(makefile->errors, std::vector<std::string>{"No parser available for makefile"});

  {
    log::ScopedCapture capture;
    const fs::path missing = dir.path() / "gone.py";
    auto r = engine.parse_file(missing);
    // The language is known from the name alone, so a file that cannot be opened still has a
    // result with path and language filled in. The error text has the form of Python's OSError
    // message, including the errno and the quoted path.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, missing.string());
    EXPECT_EQ(r->language, "python");
    EXPECT_EQ(r->content_hash, "");
    EXPECT_EQ(r->errors, std::vector<std::string>{"Failed to read file: [Errno 2] No such file or directory: '" +
                                                  missing.string() + "'"});
    ASSERT_EQ(capture.messages(log::WARNING).size(), 1u);
    EXPECT_TRUE(capture.messages(log::WARNING)[0].starts_with("Failed to read file " + missing.string() + ": "));
  }
  {
    // A directory with a .py name passes language detection and fails only when it is read, with
    // errno 21 instead of 2.
    fs::create_directory(dir.path() / "pkg.py");
    auto r = engine.parse_file(dir.path() / "pkg.py");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->errors.size(), 1u);
    EXPECT_TRUE(r->errors[0].starts_with("Failed to read file: [Errno 21] Is a directory")) << r->errors[0];
  }
  {
    // Raw bytes are hashed and parsed; docstrings decode leniently.
    const std::string bytes = "def f():\n    \"\"\"caf\xe9\"\"\"\n    return 1\n";
    // The 7 is the file id, which has to reach every symbol. The lone byte E9 is not valid UTF-8:
    // the hash covers it as it stands, while the docstring gets the replacement character U+FFFD,
    // whose UTF-8 form is EF BF BD.
    auto r = engine.parse_file(dir.write("lat1.py", bytes), 7);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content_hash, kit::sha256_hex(bytes));
    ASSERT_EQ(r->symbols.size(), 1u);
    EXPECT_EQ(r->symbols[0].file_id(), 7);
    EXPECT_EQ(r->symbols[0].docstring(), "caf\xef\xbf\xbd");
  }
}

TEST(TreeSitterEngine, NameThatIsNotUtf8EndsTheParse) {
  TreeSitterEngine engine;
  // A name is treated more strictly than a docstring: an invalid byte in a key throws out of
  // parse_content instead of adding to `errors`. Callers that parse whole trees of files need to
  // catch it for each file.
  EXPECT_THROW(engine.parse_content("{\"caf\xe9\": 1}", "json", "bad.json"), Utf8DecodeError);
  // The next parse on the thread is unaffected.
  EXPECT_EQ(engine.parse_content("{\"cafe\": 1}", "json", "ok.json").symbols.size(), 1u);
}

}  // namespace
}  // namespace zn
