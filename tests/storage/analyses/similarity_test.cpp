// The pair score and its measures, similar symbols, duplicate groups and
// related files, on hand-made rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/repository_fixture.hpp"

namespace zn::testing_support {
namespace {

using Strings = std::vector<std::string>;

TEST(PairMeasures, NamesSignaturesAndParameterCounts) {
  EXPECT_EQ(Repository::_name_similarity("get_user", "get_user"), 1.0);
  // Names are compared as sets of lower-cased characters, so order and repeats do not count: the
  // final "s" of get_users is already in "user".
  EXPECT_EQ(Repository::_name_similarity("Get_User", "get_users"), 1.0);  // same characters
  EXPECT_EQ(Repository::_name_similarity("abc", "xyz"), 0.0);
  // The score is shared characters over all distinct ones: "ab" and "bc" share b out of a, b and
  // c, which gives 1/3.
  EXPECT_DOUBLE_EQ(Repository::_name_similarity("ab", "bc"), 1.0 / 3.0);
  EXPECT_EQ(Repository::_name_similarity("ÉTÉ", "été"), 1.0);  // Unicode lower-casing
  EXPECT_EQ(Repository::_name_similarity("", "x"), 0.0);

  struct Params {
    std::string sig;
    Strings params;
  };
  // Expected pieces for extract_params. It takes the text between the first parentheses that open
  // and close on one line, so a receiver such as (r *T) wins over the real list and a list broken
  // over lines is passed over. It splits at every comma, even inside brackets, and keeps what
  // follows a colon: "x: Dict[str, int]" gives "Dict[str" and "int]". A trailing comma adds an
  // empty piece.
  const std::vector<Params> params = {
      {"def foo(x: int, y: str)", {"int", "str"}},
      {"def run(self, x=5)", {"self", "x=5"}},
      {"void run(int a, String b)", {"int a", "String b"}},
      {"def f(x: int = 5)", {"int = 5"}},
      {"def f(x: Dict[str, int])", {"Dict[str", "int]"}},
      {"def f(a, b,)", {"a", "b", ""}},
      {"func (r *T) Run(a int)", {"r *T"}},
      {"def f()", {}},
      {"X = 1", {}},
      {"def f(a,\n b)", {}},
      {"def f(a,\n b) -> (c)", {"c"}},
  };
  for (const auto& p : params) EXPECT_EQ(Repository::_signature_similarity(p.sig, p.sig), 1.0) << p.sig;
  for (const auto& p : params) EXPECT_EQ(RepositoryAnalyses::extract_params(p.sig), p.params) << p.sig;
  // Two signatures without parameters count as equal, whether the parentheses are there or not.
  EXPECT_EQ(Repository::_signature_similarity("f()", "g"), 1.0);
  // When just one side has parameters the score is a fixed half, not zero.
  EXPECT_EQ(Repository::_signature_similarity("f(a)", "g()"), 0.5);
  // Parameters are compared by position and divided by the longer list: int matches int, str does
  // not match int, so 1 of 2.
  EXPECT_EQ(Repository::_signature_similarity("f(a: int, b: str)", "f(a: int, b: int)"), 0.5);
  EXPECT_EQ(Repository::_signature_similarity("f(a: int)", "f(a: int, b: int)"), 0.5);
  // The same types in another order match at no position, so the score is 0 although the sets are
  // equal.
  EXPECT_EQ(Repository::_signature_similarity("f(a: int, b: str)", "f(a: str, b: int)"), 0.0);

  struct Count {
    std::optional<std::string> sig;
    int64_t count;
  };
  // Unlike extract_params, the count follows nesting: commas inside [], () and <> do not separate,
  // so the Callable line has 3 parameters, self included. A trailing comma adds one, an unclosed
  // list counts as 0, and an unpaired > leaves the comma after it uncounted.
  const std::vector<Count> counts = {
      {"def foo(a, b, c)", 3},
      {"def f(self, cb: Callable[[int], str], x=(1, 2))", 3},
      {"f(a: Map<K, V>, b)", 2},
      {"def f(a,)", 2},
      {"def f()", 0},
      {"def f(a, b", 0},
      {"X = 1", 0},
      {"f(a = b > c, d)", 1},
      {std::nullopt, 0},
      {"", 0},
  };
  for (const auto& c : counts) EXPECT_EQ(RepositoryAnalyses::get_param_count(c.sig), c.count) << c.sig.value_or("-");
}

class Similarity : public RepositoryTest {
 protected:
  int64_t sym(int64_t file, const std::string& name, const std::string& fqn, int64_t start, int64_t end,
              std::optional<std::string> signature = std::nullopt, const std::string& kind = "function") {
    return repo->insert_symbol(Symbol(std::nullopt, file, name, kind, fqn, start, end, std::move(signature)));
  }
  void edge(int64_t source, int64_t target) { repo->insert_edge(Edge(std::nullopt, source, target, "call")); }
};

TEST_F(Similarity, EdgeMeasureAndSimilarSymbols) {
  const int64_t f = add_file("src/a.py");
  const int64_t t = add_file("tests/test_a.py");
  const int64_t j = add_file("data.json", "json");
  const int64_t x = sym(f, "load_user", "a.load_user", 1, 10, "def load_user(uid: int)");
  const int64_t y = sym(f, "load_users", "a.load_users", 20, 30, "def load_users(uid: int)");
  const int64_t z = sym(f, "zzz", "a.zzz", 40, 41);
  const int64_t w = sym(t, "load_user", "t.load_user", 1, 10);
  sym(j, "load_user", "j.load_user", 1, 10, "def load_user(uid: int)");               // not a source language
  sym(f, "LoadUser", "a.LoadUserClass", 50, 60, "def load_user(uid: int)", "class");  // another kind
  const int64_t h1 = sym(f, "h1", "a.h1", 70, 71);
  const int64_t h2 = sym(f, "h2", "a.h2", 72, 73);
  // x references h1 and h2, y only h1: one shared target out of two gives the 0.5 expected below.
  edge(x, h1);
  edge(x, h2);
  edge(y, h1);
  EXPECT_EQ(repo->_edge_pattern_similarity(x, y), 0.5);
  EXPECT_EQ(repo->_edge_pattern_similarity(z, w), 0.5);  // neither references anything
  // A symbol with references against one without any scores 0, not the 0.5 given when both have
  // none.
  EXPECT_EQ(repo->_edge_pattern_similarity(x, z), 0.0);

  const kit::Json similar = repo->find_similar("a.load_user", 0.5);
  // load_users: 0.3 + 0.3 + 0.4 * 0.5 = 0.8; test load_user: 0.3 + 0.2 * 1 + 0 = 0.5.
  EXPECT_EQ(similar, kit::json_loads(R"({"fqn": "a.load_user", "similar": [)"
                                     R"({"fqn": "a.load_users", "name": "load_users", "kind": "function",)"
                                     R"( "file": "src/a.py", "line": 20, "score": 0.8},)"
                                     R"( {"fqn": "t.load_user", "name": "load_user", "kind": "function",)"
                                     R"( "file": "tests/test_a.py", "line": 1, "score": 0.5}]})"));
  // The threshold is inclusive: the test's load_user scores exactly 0.5, so it was kept at 0.5 and
  // drops out at 0.51.
  EXPECT_EQ(repo->find_similar("a.load_user", 0.51)["similar"].size(), 1u);
  // A limit of 0 means no results, not an unlimited number.
  EXPECT_EQ(repo->find_similar("a.load_user", 0.5, 0)["similar"], kit::Json::array());
  // An unknown name is reported in the result, not thrown, and the list is still present for
  // callers that read it.
  EXPECT_EQ(repo->find_similar("no.such"), kit::json_loads(R"({"error": "Symbol not found: no.such", "similar": []})"));
  // The pair score of duplicates is the same rule on the values given.
  EXPECT_DOUBLE_EQ(repo->_calculate_duplicate_similarity(x, y, "load_user", "load_users", "def load_user(uid: int)",
                                                         "def load_users(uid: int)", 9, 10),
                   0.8);
  // With a signature missing, size takes its place at weight 0.2: name 0.3 * 1/3 = 0.1, size 0.2 *
  // 5/10 = 0.1, edges 0.4 * 0.5 = 0.2. In the call above both signatures exist, so the sizes 9 and
  // 10 do not enter.
  EXPECT_DOUBLE_EQ(repo->_calculate_duplicate_similarity(z, w, "ab", "bc", "", "f(x)", 5, 10), 0.1 + 0.1 + 0.2);
}

TEST_F(Similarity, DuplicatesGroupAroundTheLargest) {
  const int64_t core = repo->insert_component(Component(std::nullopt, "core", "domain", "core/**"));
  const int64_t f = add_file("core/a.py", "python", core);
  const int64_t t = add_file("tests/test_a.py");
  // One bucket (function, 2 parameters), by size: A, B, C. A~B and B~C reach
  // the threshold, A~C does not: one group of A and B; C stays out.
  sym(f, "abcdefghijklmnopqrst", "A", 1, 31, "def a(x, y)");
  // A has the 20 letters a to t, B adds u: 20 of 21 shared, so 0.3 * 20/21 + 0.3 for equal
  // parameters + 0.2 for no edges on either side = 0.786.
  sym(f, "abcdefghijklmnopqrstu", "B", 40, 69, "def b(x, y)");
  // C lacks a and has u. Against B it also reaches 0.786, but against A only 19 of 21 letters are
  // shared, which gives 0.771. The threshold of 0.78 lies between the two, so changing a name or
  // the threshold can undo the case.
  sym(f, "bcdefghijklmnopqrstu", "C", 80, 108, "def c(x, y)");
  // A pair of another bucket (1 parameter) in a test file.
  sym(t, "check_one", "T1", 1, 11, "def check_one(x)");
  sym(t, "check_one", "T2", 20, 30, "def check_one(x)");
  // Same names, different parameter counts: never compared.
  sym(f, "solo", "S1", 200, 220, "def solo(a)");
  // S1 does fall in the bucket of T1 and T2, but scores about 0.23 against them: the names share
  // only "o", and the parameters a and x differ.
  sym(f, "solo", "S2", 230, 250, "def solo(a, b, c)");
  sym(f, "tiny", "TINY", 300, 304, "def tiny(x, y)");  // 4 lines: under min_lines

  const kit::Json all = repo->find_duplicates({.similarity_threshold = 0.78});
  ASSERT_EQ(all["total_count"], 2);
  // 0.3 for the name, 0.3 for the signature and 0.4 * 0.5 for the edges. Groups come in falling
  // order of average, so this one stands before A and B although its members are smaller.
  EXPECT_EQ(all["duplicate_groups"][0]["avg_similarity"], 0.8);  // T1 and T2: alike but for their edges
  // The average 0.786 is rounded to two decimals. A leads the group as its largest member.
  EXPECT_EQ(all["duplicate_groups"][1],
            kit::json_loads(R"({"members": [)"
                            R"({"fqn": "A", "name": "abcdefghijklmnopqrst", "kind": "function",)"
                            R"( "file": "core/a.py", "lines": 30},)"
                            R"( {"fqn": "B", "name": "abcdefghijklmnopqrstu", "kind": "function",)"
                            R"( "file": "core/a.py", "lines": 29}],)"
                            R"( "avg_similarity": 0.79, "member_count": 2})"));
  EXPECT_EQ(all["truncated"], false);
  EXPECT_EQ(all["has_more"], false);
  EXPECT_FALSE(all.contains("hint"));

  // This leaves out the pair in tests/test_a.py; the component filter below does the same because
  // that file belongs to no component. A and B remain in both cases.
  EXPECT_EQ(repo->find_duplicates({.similarity_threshold = 0.78, .source_only = true})["total_count"], 1);
  EXPECT_EQ(repo->find_duplicates({.similarity_threshold = 0.78, .component = "core"})["total_count"], 1);
  const kit::Json page = repo->find_duplicates({.similarity_threshold = 0.78, .limit = 1});
  EXPECT_EQ(page["duplicate_groups"].size(), 1u);
  EXPECT_EQ(page["truncated"], true);
  EXPECT_EQ(page["has_more"], true);
  // An offset past the end still reports the full total, so a caller can tell an empty page from
  // an empty result.
  const kit::Json past = repo->find_duplicates({.similarity_threshold = 0.78, .offset = 5});
  EXPECT_EQ(past["duplicate_groups"], kit::Json::array());
  EXPECT_EQ(past["total_count"], 2);
  EXPECT_EQ(past["has_more"], false);
  // The answer when no symbol qualifies: the offset is echoed, and there is no hint.
  const std::string empty = R"({"duplicate_groups": [], "total_count": 0, "truncated": false, "has_more": false,)"
                            R"( "offset": 3})";
  // An empty list of kinds selects nothing; it does not fall back to the default kinds.
  EXPECT_EQ(repo->find_duplicates({.kinds = Strings{}, .offset = 3}), kit::json_loads(empty));
  EXPECT_EQ(repo->find_duplicates({.component = "nowhere", .offset = 3}), kit::json_loads(empty));
  EXPECT_EQ(repo->find_duplicates({.min_lines = 1000, .offset = 3}), kit::json_loads(empty));
}

TEST_F(Similarity, DuplicatesCapTheSymbolsRead) {
  // A kind of its own per symbol keeps every bucket to one record, so only
  // the cap is at work.
  auto batch = repo->db().transaction();
  const int64_t f = add_file("big.py");
  std::vector<Symbol> symbols;
  Strings kinds;
  // One symbol more than the cap of 10000. Each spans 7 lines, enough to pass the default
  // min_lines; shorter ones would not be read and the cap would not be reached.
  for (int i = 0; i < 10001; ++i) {
    kinds.push_back("k" + std::to_string(i));
    symbols.emplace_back(std::nullopt, f, "f" + std::to_string(i), kinds.back(), "big.f" + std::to_string(i), 1 + i,
                         8 + i);
  }
  repo->insert_symbols_batch(symbols);
  batch.commit();
  const kit::Json over = repo->find_duplicates({.kinds = kinds});
  EXPECT_EQ(over["hint"],
            "Analysis limited to 10000 largest symbols. Use component filter or increase min_lines to narrow scope.");
  // Exactly 10000 symbols remain, and the hint goes: it appears only above the cap, not at it.
  repo->db().execute("DELETE FROM symbols WHERE fqn = 'big.f10000'");
  EXPECT_FALSE(repo->find_duplicates({.kinds = kinds}).contains("hint"));
}

TEST_F(Similarity, RelatedFilesByNameImportsAndConfig) {
  const Strings paths = {"src/foo.py",
                         "tests/test_foo.py",
                         "tests/test_foo_extra.py",
                         "foo_tests.py",
                         "fooTests.cs",
                         "Test_Foo.py",
                         "src/foo.json",
                         "src/foo.ts",
                         "lib/foo.ts",
                         "test_foo.json",
                         "src/settings.yaml",
                         "src/util.py",
                         "src/caller.py",
                         "config/foo.local.json",
                         "src/foo.YAML"};
  std::map<std::string, int64_t> ids;
  // Files other than .py are stored as "text", so their labels below must come from the path and
  // not from the language.
  for (const auto& p : paths) ids[p] = add_file(p, p.ends_with(".py") ? "python" : "text");
  const int64_t foo = repo->insert_symbol(Symbol(std::nullopt, ids["src/foo.py"], "run", "function", "foo.run", 1, 2));
  const int64_t util = repo->insert_symbol(Symbol(std::nullopt, ids["src/util.py"], "u", "function", "util.u", 1, 2));
  const int64_t caller = repo->insert_symbol(Symbol(std::nullopt, ids["src/caller.py"], "c", "function", "c.c", 1, 2));
  repo->insert_edge(Edge(std::nullopt, foo, util, "import"));
  repo->insert_edge(Edge(std::nullopt, caller, foo, "import"));  // imports the given file: not related

  // Flattens the result to path and "relationship confidence". A map loses the order of the list,
  // which is why the order is checked separately.
  const auto labels = [](const kit::Json& result) {
    std::map<std::string, std::string> out;
    for (const auto& r : result["related"]) {
      out[r["path"].get<std::string>()] = r["relationship"].get<std::string>() + " " + r["confidence"].dump();
    }
    return out;
  };
  // The path is normalised for the lookup but returned as the caller wrote it.
  const kit::Json related = repo->get_related_files("src/./foo.py");
  EXPECT_EQ(related["path"], "src/./foo.py");
  // Names match regardless of case, but the suffix .YAML does not count as config, so that file is
  // a mere companion. Companions must share the directory, which leaves out lib/foo.ts, and
  // test_foo.json is config rather than a test. The file itself is not listed.
  EXPECT_EQ(labels(related), (std::map<std::string, std::string>{
                                 {"tests/test_foo.py", "test 0.9"},
                                 {"tests/test_foo_extra.py", "test 0.7"},
                                 {"foo_tests.py", "test 0.7"},
                                 {"fooTests.cs", "test 0.9"},
                                 {"Test_Foo.py", "test 0.9"},
                                 {"src/foo.json", "config 0.7"},
                                 {"src/foo.ts", "companion 0.6"},
                                 {"src/foo.YAML", "companion 0.6"},
                                 {"test_foo.json", "config 0.7"},
                                 {"config/foo.local.json", "config 0.7"},
                                 {"src/util.py", "imports 0.8"},
                             }));
  // Most confident first.
  EXPECT_EQ(related["related"][0]["confidence"], 0.9);
  EXPECT_EQ(related["related"].back()["relationship"], "companion");

  // The filter takes "import" while the answer is labelled "imports"; the two vocabularies differ.
  EXPECT_EQ(labels(repo->get_related_files("src/foo.py", Strings{"import"})),
            (std::map<std::string, std::string>{{"src/util.py", "imports 0.8"}}));
  // As with kinds of duplicates, an empty list asks for nothing, and an absent one for everything.
  EXPECT_EQ(repo->get_related_files("src/foo.py", Strings{})["related"], kit::Json::array());
  EXPECT_EQ(repo->get_related_files("src/nope.py"),
            kit::json_loads(R"({"error": "File not found: src/nope.py", "related": []})"));

  // A test file finds its source by base name, anywhere.
  const auto from_test = labels(repo->get_related_files("tests/test_foo.py", Strings{"test"}));
  EXPECT_EQ(from_test.at("src/foo.py"), "source 0.9");
  // The extension plays no part in finding a source, so the .ts file of that name ranks with the
  // .py file.
  EXPECT_EQ(from_test.at("src/foo.ts"), "source 0.9");
  // No other config file carries the name "settings", and the file does not report itself.
  EXPECT_EQ(labels(repo->get_related_files("src/settings.yaml", Strings{"config"})).size(), 0u);
}

}  // namespace
}  // namespace zn::testing_support
