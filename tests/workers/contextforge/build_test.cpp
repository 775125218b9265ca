// Context packs built over a real index of the shop fixture (the real
// indexer, real SQLite): candidates, components, seeds, enrichment,
// snippets confined to the root, and the budget at many sizes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/log.hpp"
#include "kit/sqlvalue.hpp"
#include "kit/text.hpp"
#include "storage/repository/packreads.hpp"
#include "toolbench/tools_fixture.hpp"
#include "workers/contextforge/contextforge.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::IndexedShop;

// Exercises the context pack builder in two settings: one indexed project shared by a whole suite,
// and a temporary directory of hand-written files made anew per test. Some tests go the full way
// through build_context_pack, from task text to finished pack; others enter at a single step, such
// as _get_candidate_symbols, _build_pack or _extract_snippet, to pin down its limits. The suite's
// tests put their own ContextBuilder over the one shared repository, so they must only read from
// it. Expected values are mostly computed from the repository's own answers, not written out.
class ContextPacks : public ::testing::Test {
 protected:
  // The index is built once for the suite, not per test, which is why it hangs on a static
  // pointer. repo() and root() dereference that pointer, so they work only between set-up and
  // tear-down.
  static void SetUpTestSuite() { shop_ = new IndexedShop(); }
  static void TearDownTestSuite() {
    delete shop_;
    shop_ = nullptr;
  }
  static Repository& repo() { return shop_->repo(); }
  static const std::filesystem::path& root() { return shop_->root(); }

  // Keeps the pack's order, so a test can check positions as well as presence.
  static std::vector<std::string> fqns(const ContextPack& pack) {
    std::vector<std::string> out;
    for (const Json& entry : pack.symbols) out.push_back(entry["fqn"].get<std::string>());
    return out;
  }

  static IndexedShop* shop_;
};
IndexedShop* ContextPacks::shop_ = nullptr;

TEST_F(ContextPacks, KeywordHitsLeadAndTestFilesStayOutUnlessAsked) {
  ContextBuilder builder(repo());
  const ContextPack pack = builder.build_context_pack({.task = "Where is find_customer called", .token_budget = 4000});
  ASSERT_FALSE(pack.symbols.empty());
  EXPECT_EQ(pack.symbols[0]["name"], "find_customer");
  for (const std::string& file : pack.files) EXPECT_FALSE(ContextBuilder::_is_test_file(file)) << file;
  // Every entry's file is listed once, in order of first use.
  std::vector<std::string> seen;
  for (const Json& entry : pack.symbols) {
    const std::string file = entry["file"];
    // The linear search keeps the order of first use, which a set would lose. Entries with an
    // empty file name are passed over because they add nothing to pack.files.
    if (!file.empty() && std::find(seen.begin(), seen.end(), file) == seen.end()) seen.push_back(file);
  }
  EXPECT_EQ(pack.files, seen);

  // "test" in the task lets test files in.
  const ContextPack tests = builder.build_context_pack({.task = "test_user place_order", .token_budget = 4000});
  const auto names = fqns(tests);
  // Matches on a part of the fqn, since a fully qualified name may carry its module in front of
  // the symbol's own name.
  EXPECT_NE(std::find_if(names.begin(), names.end(),
                         [](const std::string& f) { return f.find("test_user") != std::string::npos; }),
            names.end());
}

TEST_F(ContextPacks, EntryKeysComeInOrderWithEnrichmentOnTheLeadingEntries) {
  ContextBuilder builder(repo());
  const ContextPack pack = builder.build_context_pack({.task = "find_customer", .token_budget = 4000});
  ASSERT_FALSE(pack.symbols.empty());
  const Json& first = pack.symbols[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  ASSERT_GE(keys.size(), 8u);
  // Holds only while Json iterates in insertion order; a key-sorted object would put docstring
  // first. Just the leading eight are compared because the optional keys follow them.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 8),
            (std::vector<std::string>{"fqn", "name", "kind", "file", "line", "signature", "docstring",
                                      "docstring_truncated"}));
  // find_customer is called from CustomerService and from orders.py; its
  // file holds other functions and a class.
  ASSERT_TRUE(first.contains("related"));
  EXPECT_LE(first["related"].size(), 3u);
  for (const Json& related : first["related"]) EXPECT_NE(related["fqn"], first["fqn"]);
  ASSERT_TRUE(first.contains("usage_example"));
  const std::string usage = first["usage_example"];
  // Either form of usage text is accepted. rfind with position 0 can match only at the start, so
  // this is a prefix test.
  EXPECT_TRUE(usage.rfind("Used in: ", 0) == 0 || usage.rfind("Called by ", 0) == 0) << usage;
  // The optional extras have different reach: a usage example may appear on entries 0 to 2,
  // related symbols on entries 0 to 4. Later entries must lack the key altogether, not hold an
  // empty value.
  for (size_t i = 3; i < pack.symbols.size(); ++i) EXPECT_FALSE(pack.symbols[i].contains("usage_example"));
  for (size_t i = 5; i < pack.symbols.size(); ++i) EXPECT_FALSE(pack.symbols[i].contains("related"));
}

TEST_F(ContextPacks, TestFlagOnlyOnTheFirstFiveAndAFailedLookupIsFalse) {
  ContextBuilder builder(repo());
  int calls = 0;
  // Replaces the index look-up with a stub that says yes to whatever path it gets and counts how
  // often it is asked. It captures calls by reference, so the counter has to outlive the stub's
  // use.
  builder.set_tests_lookup_for_testing([&](const std::string&) {
    ++calls;
    return Json{{"tests", Json::array({Json{{"path", "tests/test_a.py"}}})}};
  });
  const ContextPack pack =
      builder.build_context_pack({.task = "lookup customer order shape area", .token_budget = 4000});
  // With five entries or fewer the loop below would check nothing.
  ASSERT_GT(pack.symbols.size(), 5u);
  for (size_t i = 0; i < pack.symbols.size(); ++i) {
    if (i >= 5) {
      EXPECT_FALSE(pack.symbols[i].contains("has_tests")) << i;
    }
  }
  // Shows that the stub was consulted, so the flag on entry 0 is its answer and not one from the
  // real index.
  EXPECT_GT(calls, 0);
  EXPECT_EQ(pack.symbols[0]["has_tests"], true);        // a production file the look-up vouches for
  EXPECT_FALSE(builder._has_tests("tests/test_a.py"));  // a test file asks nothing
  EXPECT_FALSE(builder._has_tests(std::nullopt));

  // The capture has to exist before the failing look-up runs, or the record would be missed.
  log::ScopedCapture capture;
  builder.set_tests_lookup_for_testing([](const std::string&) -> Json { throw std::runtime_error("db gone"); });
  EXPECT_FALSE(builder._has_tests("app/services/orders.py"));
  const auto records = capture.records();
  // The exception must not reach the caller. It leaves exactly one debug record, with the path in
  // the message and the exception's own text kept apart in exc_text.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::DEBUG);
  EXPECT_EQ(records[0].message, "Failed to check tests for app/services/orders.py");
  EXPECT_NE(records[0].exc_text.find("db gone"), std::string::npos);
}

// The pack asks the index only what it shows: whether a file has tests,
// reference counts up to where centrality is full, the first few neighbours
// of a symbol. Each agrees with the full answers for every file and symbol.
TEST_F(ContextPacks, BoundedReadsAgreeWithTheFullAnswers) {
  ContextBuilder builder(repo());
  int tested = 0;
  int untested = 0;
  for (const auto& row : repo().db().fetchall("SELECT id, path FROM files ORDER BY id")) {
    const int64_t id = as_int(row[0]);
    const std::string path = as_text(row[1]);
    // The full answer lists the tests of the file; whether that list is empty is all the bounded
    // read has to reproduce.
    const bool full = !repo().get_tests_for(path, false)["tests"].empty();
    EXPECT_EQ(file_has_test_uses(repo().db(), id), full) << path;
    // _has_tests answers false for a test file whatever the index holds, so comparing it with the
    // full answer makes sense only for production files.
    if (!ContextBuilder::_is_test_file(path)) {
      EXPECT_EQ(builder._has_tests(path), full) << path;
      ++(full ? tested : untested);
    }
  }
  // Both outcomes must occur in the fixture; otherwise a read that gave the same answer for all
  // files could pass.
  EXPECT_GT(tested, 0);
  EXPECT_GT(untested, 0);
  EXPECT_FALSE(builder._has_tests("no/such/file.py"));

  std::vector<int64_t> ids;
  for (const auto& row : repo().db().fetchall("SELECT id FROM symbols ORDER BY id")) ids.push_back(as_int(row[0]));
  // The unknown id must still get its own entry: the size check counts it, and counts.at would
  // throw if it were absent.
  ids.push_back(999999999);  // no such symbol
  int64_t busiest = 0;
  // A count is cut at the cap and otherwise exact. A symbol with 5 incoming edges gives 0, 1, 2
  // and 5 for these caps.
  for (const int64_t cap : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{20}}) {
    const auto counts = incoming_edge_counts_upto(repo().db(), ids, cap);
    ASSERT_EQ(counts.size(), ids.size()) << cap;
    for (const int64_t id : ids) {
      const int64_t all = repo().get_incoming_edge_count(id);
      busiest = std::max(busiest, all);
      EXPECT_EQ(counts.at(id), std::min(cap, all)) << id << " cap " << cap;
    }
  }
  EXPECT_GT(busiest, 2);  // some counts were cut
  // No ids give an empty map, not an error.
  EXPECT_TRUE(incoming_edge_counts_upto(repo().db(), {}, 20).empty());

  // Neighbours: the first classes, functions and methods of the file in the
  // order of its full list, the symbol itself left out.
  size_t longest = 0;
  for (const int64_t id : ids) {
    const std::optional<Symbol> symbol = repo().get_symbol_by_id(id);
    // Passes over the made-up id added above, which has no symbol to compare.
    if (!symbol) continue;
    std::vector<Json> all;
    for (const Symbol& other : repo().get_symbols_by_file(symbol->file_id())) {
      // The symbol is recognised by its fqn, not its id, so another row with the same fqn is left
      // out of the expected list too.
      if (other.fqn() == symbol->fqn()) continue;
      if (other.kind() != "class" && other.kind() != "function" && other.kind() != "method") continue;
      all.push_back(Json{{"fqn", other.fqn()}, {"kind", other.kind()}});
    }
    longest = std::max(longest, all.size());
    for (const int64_t limit : {int64_t{0}, int64_t{1}, int64_t{3}, int64_t{1000}}) {
      // The clamp keeps the end iterator inside the list: with 4 neighbours, limit 3 takes 3 and
      // limit 1000 takes 4.
      const std::vector<Json> wanted(all.begin(), all.begin() + std::min<int64_t>(limit, all.size()));
      // The same path is passed for all symbols while the expected lists differ by file, so the
      // neighbours have to come from the symbol's own file id.
      const auto related = builder._get_related_symbols(*symbol, "some/file.py", limit);
      EXPECT_EQ(related.value_or(std::vector<Json>{}), wanted) << symbol->fqn() << " limit " << limit;
      // Having no neighbours is reported as nullopt, not as an empty list. Limit 0 therefore gives
      // nullopt even in a full file.
      EXPECT_EQ(related.has_value(), !wanted.empty()) << symbol->fqn();
    }
  }
  EXPECT_GT(longest, 3u);  // some lists were cut
}

TEST_F(ContextPacks, UnknownComponentFailsAndAKnownOneFilters) {
  ContextBuilder builder(repo());
  // A plain try block is used so that the message can be compared. The filter is checked even
  // though the task's words find nothing, so a misspelt component is reported and not mistaken for
  // an empty result.
  try {
    builder.build_context_pack({.task = "nothing matches this", .component_filter = "no-such-part"});
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Unknown component: no-such-part");
  }
  const auto components = repo().get_all_components();
  ASSERT_FALSE(components.empty());
  for (const ComponentInfo& component : components) {
    const ContextPack pack = builder.build_context_pack(
        {.task = "lookup customer order", .token_budget = 4000, .component_filter = component.name});
    // Membership is compared by file id, so the pack's paths are first looked up again in the
    // index.
    std::set<int64_t> ids;
    for (const File& file : repo().get_files_by_component(component.id)) ids.insert(*file.id());
    for (const std::string& path : pack.files) EXPECT_TRUE(ids.contains(*repo().get_file_by_path(path)->id())) << path;
  }
}

TEST_F(ContextPacks, CandidatesFromKeywordsWideMatchAndTheExportedTopUp) {
  ContextBuilder builder(repo());
  std::vector<int64_t> exported_ids;
  for (const Symbol& s : repo().get_exported_symbols(std::nullopt, 50).symbols) exported_ids.push_back(*s.id());
  // Dereferences the id, so it is meant for symbols that are stored in the index.
  auto ids = [](const std::vector<Symbol>& symbols) {
    std::vector<int64_t> out;
    for (const Symbol& s : symbols) out.push_back(*s.id());
    return out;
  };
  // No keywords: the exported top-up alone; with a component filter nothing.
  EXPECT_EQ(ids(builder._get_candidate_symbols({}, std::nullopt)), exported_ids);
  const std::string component = repo().get_all_components().at(0).name;
  EXPECT_TRUE(builder._get_candidate_symbols({}, component).empty());
  EXPECT_THROW(builder._get_candidate_symbols({}, std::string("nope")), std::invalid_argument);

  // A bare keyword matches whole names only; widened it matches inside them.
  const auto exact = builder._get_candidate_symbols({"custom"}, std::nullopt);
  // No symbol is called just "custom", so the keyword adds nothing and only the top-up remains.
  EXPECT_EQ(ids(exact), exported_ids);
  const auto wide = builder._get_candidate_symbols({"custom"}, std::nullopt, true, true);
  ASSERT_FALSE(wide.empty());
  // Lower-casing first lets a name such as CustomerService count as a match for "custom".
  EXPECT_NE(kit::to_lower(wide[0].name()).find("custom"), std::string::npos);
  // Hits of a later keyword that an earlier one found stay at their first place.
  const auto twice = builder._get_candidate_symbols({"lookup", "find_customer", "lookup"}, std::nullopt);
  const auto unique = ids(twice);
  // A set drops repeats, so equal sizes mean that no symbol was listed twice although "lookup" was
  // asked for twice.
  EXPECT_EQ(std::set<int64_t>(unique.begin(), unique.end()).size(), unique.size());
  EXPECT_EQ(twice[0].name(), "lookup");
}

TEST_F(ContextPacks, SeedsLeadInTheirOrderOnceEach) {
  ContextBuilder builder(repo());
  // Circle has nothing to do with the task's only word, so its place at the top can come only from
  // being a seed.
  const Symbol circle = *repo().get_symbol_by_fqn(repo().search_symbols({.query = {"Circle"}}).symbols.at(0).fqn());
  const Symbol lookup = repo().search_symbols({.query = {"lookup"}}).symbols.at(0);
  // A symbol without an id is not in the index; as a seed it is dropped without an error.
  const Symbol no_id(std::nullopt, 1, "ghost", "function", "ghost", 1, 1);
  // Seeds circle, no_id, lookup, circle must come out as circle, lookup. lookup is also a keyword
  // hit of the task, so it tests repeats between seeds and search results as well as among the
  // seeds.
  const ContextPack pack = builder.build_context_pack(
      {.task = "lookup", .token_budget = 4000, .seed_symbols = std::vector<Symbol>{circle, no_id, lookup, circle}});
  const auto names = fqns(pack);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], circle.fqn());
  EXPECT_EQ(names[1], lookup.fqn());
  EXPECT_EQ(std::count(names.begin(), names.end(), lookup.fqn()), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "ghost"), 0);
}

TEST_F(ContextPacks, TheBudgetIsNeverExceeded) {
  ContextBuilder builder(repo());
  const std::string task = "Explain CustomerService find_customer lookup place_order cancel_order Shape area";
  size_t previous = 0;
  // The sizes must stay in ascending order, because previous carries the symbol count from one
  // budget to the next.
  for (int64_t budget : {-5, 0, 1, 5, 10, 20, 40, 60, 80, 100, 150, 200, 300, 500, 800, 1200, 2000, 4000, 20000}) {
    for (bool snippets : {false, true}) {
      const ContextPack pack = builder.build_context_pack(
          {.task = task, .token_budget = budget, .include_snippets = snippets, .repo_root = root()});
      // A negative budget counts as zero: for -5 the pack may use 0 tokens.
      EXPECT_LE(pack.tokens_used, std::max<int64_t>(budget, 0)) << budget;
      int64_t written = 0;
      for (const Json& entry : pack.symbols) written += estimate_tokens(kit::json_dumps(entry));
      for (const std::string& file : pack.files) written += estimate_tokens(kit::json_dumps(Json(file)));
      // The pack's own tally must cover at least the sum of its parts, so tokens_used cannot be
      // understated to stay within the budget.
      EXPECT_LE(written, pack.tokens_used) << budget;
      // The whole arrays are measured too, because brackets and separators cost text that the sum
      // over single entries leaves out. An empty pack is exempt, since even "[]" is text that a
      // budget of 0 could not pay for.
      if (!pack.symbols.empty()) {
        EXPECT_LE(estimate_tokens(kit::json_dumps(Json(pack.symbols))), pack.tokens_used) << budget;
        EXPECT_LE(estimate_tokens(kit::json_dumps(Json(pack.files))), pack.tokens_used) << budget;
      }
      EXPECT_LE(pack.symbols.size(), static_cast<size_t>(ContextBuilder::MAX_SYMBOLS));
      // The growth check follows only packs without snippets. Snippet text makes entries larger,
      // so mixing both kinds would compare counts that are not alike.
      if (!snippets) {
        EXPECT_GE(pack.symbols.size(), previous) << budget;  // a larger budget never holds less
        previous = pack.symbols.size();
      }
    }
  }
  EXPECT_GT(previous, 5u);
}

TEST_F(ContextPacks, AnItemTooLargeIsSkippedAndASmallerOneStillFits) {
  ContextBuilder builder(repo());
  const Symbol small(std::nullopt, 1, "a", "function", "a", 1, 1);
  const Symbol large(std::nullopt, 1, "b", "function", "b", 1, 1, std::nullopt, false, std::string(400, 'd'));
  // Learns the price of the small entry by building it alone with ample room. Two characters are
  // added to its JSON length, and adding 3 before dividing by 4 rounds up: a length of 151 gives
  // 156 / 4 = 39 tokens.
  const int64_t small_cost =
      (static_cast<int64_t>(kit::json_dumps(builder._build_pack({{small, 1.0}}, 1000).symbols[0]).size()) + 2 + 3) / 4;
  // The large item ranks first but cannot fit in a budget that is exactly the small one's price.
  // Filling must go on past it instead of stopping at the first refusal.
  const ContextPack exact = builder._build_pack({{large, 2.0}, {small, 1.0}}, small_cost);
  ASSERT_EQ(exact.symbols.size(), 1u);
  EXPECT_EQ(exact.symbols[0]["name"], "a");
  EXPECT_EQ(exact.tokens_used, small_cost);  // exactly at the limit is accepted
  // One token less and the same entry is refused, which fixes the limit from the other side.
  EXPECT_TRUE(builder._build_pack({{small, 1.0}}, small_cost - 1).symbols.empty());
  // An entry without a file: "" as its file, nothing in files, no related.
  EXPECT_EQ(exact.symbols[0]["file"], "");
  EXPECT_TRUE(exact.files.empty());
  EXPECT_FALSE(exact.symbols[0].contains("related"));
}

TEST_F(ContextPacks, OnlyTheFirstTwentyFiveRankedItemsAreConsidered) {
  ContextBuilder builder(repo());
  std::vector<RankedSymbol> ranked;
  // Each of these carries 2000 characters, far more than 100 tokens can hold, so all 25 are tried
  // and refused.
  for (int i = 0; i < 25; ++i) {
    ranked.push_back({Symbol(std::nullopt, 1, "big", "function", "big" + std::to_string(i), 1, 1, std::nullopt, false,
                             std::string(2000, 'x')),
                      1.0});
  }
  ranked.push_back({Symbol(std::nullopt, 1, "tiny", "function", "tiny", 1, 1), 0.5});
  // tiny stands at place 26 and is never reached. This shows that the limit counts items tried,
  // not items accepted; otherwise tiny would have been added.
  EXPECT_TRUE(builder._build_pack(ranked, 100).symbols.empty());
}

// The test framework makes a new fixture object for each test, so files written by one test are
// not seen by another.
class Snippets : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& bytes) {
    std::filesystem::create_directories((dir_.path() / rel).parent_path());
    // Binary mode keeps carriage returns and invalid bytes as given. The unnamed stream is closed
    // at the end of the statement, so the file is complete before anything reads it.
    std::ofstream(dir_.path() / rel, std::ios::binary) << bytes;
  }
  testing_support::TempDir dir_;
};

TEST_F(Snippets, LinesCapsAndLineEnds) {
  write("a.py", "one\r\ntwo\rthree\nfour\xff\n\n  \n");
  write("blank.py", "\n\n   \n");
  std::string many;
  for (int i = 1; i <= 300; ++i) many += "line " + std::to_string(i) + "\n";
  write("many.py", many);
  struct Case {
    std::string file;
    // so_far is the number of lines the pack has already spent and cap its total, so a snippet
    // gets the smallest of the lines asked for, max_lines and cap - so_far. With 490 of 500 spent,
    // a request for 300 lines yields 10.
    int64_t start, end, so_far, max_lines, cap;
    // Left empty when the exact text is not compared; count then tells whether there should be a
    // text at all.
    std::optional<std::string> text;
    int64_t count;
  };
  const Case cases[] = {
      {"a.py", 1, 4, 0, 50, 500, "one\ntwo\nthree\nfour\xef\xbf\xbd", 4},
      {"a.py", 2, 99, 0, 50, 500, "two\nthree\nfour\xef\xbf\xbd", 5},  // past the end: up to the end
      {"a.py", 99, 120, 0, 50, 500, std::nullopt, 0},                  // starts past the end
      {"blank.py", 1, 3, 0, 50, 500, "", 3},                           // blank: empty text
      {"many.py", 1, 300, 0, 50, 500, std::nullopt, 50},               // the head only
      {"many.py", 1, 300, 0, 200, 2000, std::nullopt, 200},            // deep treatment
      {"many.py", 1, 300, 490, 50, 500, std::nullopt, 10},             // what the pack has left
      {"many.py", 1, 300, 500, 50, 500, std::nullopt, 0},              // nothing left
      {"missing.py", 1, 3, 0, 50, 500, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto [text, count] =
        ContextBuilder::_extract_snippet(dir_.path(), c.file, c.start, c.end, c.so_far, c.max_lines, c.cap);
    EXPECT_EQ(count, c.count) << c.file << " " << c.start;
    if (c.text) {
      // Compares optional with optional, so an empty snippet, as for the blank file, is not
      // confused with having no snippet.
      EXPECT_EQ(text, c.text) << c.file << " " << c.start;
    } else if (count > 0) {
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(text->rfind("line " + std::to_string(c.start), 0), 0u);
    } else {
      EXPECT_FALSE(text.has_value());
    }
  }
}

TEST_F(Snippets, NeverOutsideTheRootNorThroughALink) {
  // The target really exists, so a link that was followed would return its text and not merely
  // fail to open.
  testing_support::TempDir outside;
  std::ofstream(outside.path() / "secret.py") << "TOKEN = 1\n";
  write("src/real.py", "x = 1\n");
  std::filesystem::create_symlink(outside.path() / "secret.py", dir_.path() / "link.py");
  // Here the link is a folder in the middle of the path and the last part is an ordinary file, so
  // looking at the last part alone would not be enough.
  std::filesystem::create_symlink(outside.path(), dir_.path() / "linkdir");
  std::filesystem::create_directories(dir_.path() / "adir");
  // Not all of these leave the root. A folder, an empty path and a doubled slash are refused too,
  // although "src//real.py" would lead to a file that exists inside it.
  const std::string cases[] = {"link.py",
                               "linkdir/secret.py",
                               "../secret.py",
                               "src/../../secret.py",
                               (outside.path() / "secret.py").string(),
                               "adir",
                               "",
                               "src//real.py"};
  for (const std::string& rel : cases) {
    const auto [text, count] = ContextBuilder::_extract_snippet(dir_.path(), rel, 1, 5, 0);
    EXPECT_FALSE(text.has_value()) << rel;
    EXPECT_EQ(count, 0) << rel;
  }
  EXPECT_EQ(ContextBuilder::_extract_snippet(dir_.path(), "src/real.py", 1, 5, 0).first, "x = 1");
}

TEST_F(Snippets, DeepSymbolsGetLongerSnippetsUntilThePackCapIsSpent) {
  std::string many;
  for (int i = 1; i <= 300; ++i) many += "line " + std::to_string(i) + "\n";
  write("many.py", many);
  // Nothing is indexed into this repository. The ranked items below carry their path themselves,
  // so the snippets need only the file on disk.
  auto repo = create_repository(dir_.path() / "memory" / "codebase-index" / "index.db");
  ContextBuilder builder(*repo);
  auto item = [](const std::string& fqn) {
    return RankedSymbol{Symbol(std::nullopt, 1, fqn, "function", fqn, 1, 300), 1.0, "many.py"};
  };
  const std::vector<RankedSymbol> ranked = {item("a"), item("b"), item("c"), item("d")};
  // A snippet has no line break at its end, so its line count is the number of breaks plus one.
  auto lines = [](const Json& entry) -> int64_t {
    if (!entry.contains("snippet")) return 0;
    const std::string text = entry["snippet"];
    return std::count(text.begin(), text.end(), '\n') + 1;
  };
  // Below 2505 tokens the pack holds 500 lines: 200 + 200 + the 100 left.
  const std::unordered_set<std::string> deep = {"a", "b", "c"};
  // d is not in the deep set, but it gets no snippet because the lines are gone: 500 - 200 - 200 -
  // 100 = 0. Its entry stays in the pack without the key.
  const ContextPack pack = builder._build_pack(ranked, 2500, true, dir_.path(), deep);
  ASSERT_EQ(pack.symbols.size(), 4u);
  EXPECT_EQ(lines(pack.symbols[0]), 200);
  EXPECT_EQ(lines(pack.symbols[1]), 200);
  EXPECT_EQ(lines(pack.symbols[2]), 100);
  EXPECT_FALSE(pack.symbols[3].contains("snippet"));
  EXPECT_EQ(pack.files, std::vector<std::string>{"many.py"});
  // Without deep symbols every snippet is the 50-line head.
  const ContextPack plain = builder._build_pack(ranked, 2500, true, dir_.path());
  // Four heads of 50 make 200 lines, well under the cap, so none is shortened.
  for (const Json& entry : plain.symbols) EXPECT_EQ(lines(entry), 50);
  // The database file lies inside dir_, so it is closed before the fixture removes that folder.
  repo->close();
}

TEST_F(ContextPacks, SnippetsInAPackComeFromTheWorkingTree) {
  ContextBuilder builder(repo());
  const ContextPack pack = builder.build_context_pack(
      {.task = "find_customer", .token_budget = 4000, .include_snippets = true, .repo_root = root()});
  ASSERT_FALSE(pack.symbols.empty());
  ASSERT_TRUE(pack.symbols[0].contains("snippet"));
  // The snippet must begin at the definition's own line, not at the top of its file.
  EXPECT_EQ(pack.symbols[0]["snippet"].get<std::string>().rfind("def find_customer(name):", 0), 0u);
  // Asking for snippets without a repo_root is no error: there is no folder to read from, so the
  // entries come without them.
  const ContextPack without = builder.build_context_pack({.task = "find_customer", .include_snippets = true});
  for (const Json& entry : without.symbols) EXPECT_FALSE(entry.contains("snippet"));
}

}  // namespace
}  // namespace zn
