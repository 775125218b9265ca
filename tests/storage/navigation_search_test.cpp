// Symbol search, exported symbols and definition lookup.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "storage/navigation_fixture.hpp"

namespace zn {
namespace {

using testing_support::names_of;
using testing_support::NavigationTest;
using testing_support::StatementCounter;
using Names = std::vector<std::string>;

// Pins how the repository ranks, filters and pages symbols. A test adds files, then symbols that
// refer to them by file id, then queries and compares ordered lists. Name search sums a tier
// (exact 100, prefix 80, contains 60, matched only by a later pattern 40), 20 for an exported
// symbol and 10 when the fqn holds no "test" in any case. Definition lookup sums its own weights,
// capped at 1.0, while the exported listing has no score and goes by name. Changing a weight can
// reorder the lists expected here.
class SymbolSearchTest : public NavigationTest {};

TEST_F(SymbolSearchTest, NameTierOrdersExactPrefixContains) {
  int64_t f = file("app/users.py");
  for (const char* name : {"getUser", "UserService", "user", "USER", "unrelated"}) sym(f, {name});
  auto page = repo->search_symbols({.query = {"%user%"}});
  // user and USER 110, UserService 90, getUser 70; equal scores by byte order.
  EXPECT_EQ(names_of(page.symbols), (Names{"USER", "user", "UserService", "getUser"}));
  EXPECT_EQ(page.total_count, 4);
  EXPECT_FALSE(page.truncated);
}

TEST_F(SymbolSearchTest, SearchesBesideAWriterEachSeeOneStateOfTheIndex) {
  // The names are matched outside the connection's lock, and the rows read
  // under it: a writer that replaces every symbol in between (new ids) must
  // never show through as a missing row or a mixed page.
  const int64_t f = file("app/items.py");
  // Delete and inserts share one transaction, so another reader finds either the old 200 symbols
  // or the new 200. Both sets hold the same names, which is why one expected count fits whatever
  // moment a search hits.
  auto fill = [&] {
    auto tx = repo->db().transaction();
    repo->delete_symbols_for_file(f);
    for (int i = 0; i < 200; ++i) sym(f, {fmt::format("item{}", i), "function", fmt::format("items.item{}", i)});
    tx.commit();
  };
  // Runs before any thread starts; otherwise the first search could meet an empty index and report
  // 0 matches.
  fill();
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int round = 0; round < 30; ++round) fill();
    writing = false;
  });
  std::vector<std::string> failures;
  std::mutex failures_lock;
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int searches = 0;
      // The second condition makes a reader search at least once even if the writer has finished
      // all its rounds before this thread is scheduled.
      while (writing || searches == 0) {
        ++searches;
        try {
          // The limit of 500 lies above the 111 matches, so page size and total must agree; a
          // smaller page would mean that a matched id had no row left when the rows were read.
          const SymbolPage page = repo->search_symbols({.query = {"%item1%"}, .limit = 500});
          // item1, item10..item19, item100..item199
          if (page.total_count != 111 || page.symbols.size() != 111u) {
            // Three readers may report at once, so the shared vector is only appended to under
            // this lock. The main thread reads it without the lock, after the joins.
            std::lock_guard lock(failures_lock);
            failures.push_back(fmt::format("{} of {}", page.symbols.size(), page.total_count));
          }
        } catch (const std::exception& e) {
          std::lock_guard lock(failures_lock);
          failures.emplace_back(e.what());
        }
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
}

// The sums are 100, 110, 90, 90 and 100. "user" ties with "userTEST" and comes first as its
// prefix; "UserService" ties with "getUser" and comes first because 'U' sorts before 'g'. The
// bonuses can thus lift a contains match level with a prefix match.
TEST_F(SymbolSearchTest, ExportAndTestBonusesShiftTheTiers) {
  int64_t f = file("app/users.py");
  sym(f, {"user", "function", "pkg.Testing.user"});                         // 100 + 0 + 0
  sym(f, {"USER", "constant", "pkg.USER"});                                 // 100 + 0 + 10
  sym(f, {"UserService", "class", "pkg.UserService"});                      // 80 + 0 + 10
  sym(f, {"getUser", "function", "pkg.getUser", 1, 0, /*exported=*/true});  // 60 + 20 + 10
  sym(f, {"userTEST", "function", "pkg.userTEST", 1, 0, true});             // 80 + 20 + 0
  EXPECT_EQ(names_of(repo->search_symbols({.query = {"%user%"}}).symbols),
            (Names{"USER", "user", "userTEST", "UserService", "getUser"}));
}

TEST_F(SymbolSearchTest, OnlyTheFirstPatternFeedsTheNameTier) {
  int64_t f = file("errors.py");
  for (const char* name : {"IOException", "ValueError", "Error", "MyErrorHandler"}) sym(f, {name, "class"});
  // The term for the tiers is "Error", from the first pattern. IOException matches only the second
  // one and gets 40 + 10, below any match of the first. MyErrorHandler contains the term but is
  // not found, since "%Error" has no trailing wildcard and must end the name.
  auto page = repo->search_symbols({.query = {"%Error", "%Exception"}});
  EXPECT_EQ(names_of(page.symbols), (Names{"Error", "ValueError", "IOException"}));  // 110, 70, 50
  EXPECT_EQ(page.total_count, 3);
}

TEST_F(SymbolSearchTest, PercentOnlyPatternMatchesAllInThePrefixTier) {
  int64_t f = file("m.py");
  sym(f, {"zeta", "function", "m.zeta", 1, 0, true});  // 80 + 20 + 10
  sym(f, {"alpha", "function", "m.alpha"});            // 80 + 0 + 10
  sym(f, {"beta", "function", "m.test_beta"});         // 80
  // With the percent signs stripped the term is empty, and every name starts with the empty
  // string; hence 80 as the base for all three, and the bonuses alone decide the order.
  auto page = repo->search_symbols({.query = {"%%"}});
  EXPECT_EQ(names_of(page.symbols), (Names{"zeta", "alpha", "beta"}));
  EXPECT_EQ(page.total_count, 3);
}

TEST_F(SymbolSearchTest, UnderscoreIsAWildcardAndExactModeIsCaseSensitive) {
  int64_t f = file("m.py");
  for (const char* name : {"get", "get_user", "getUser", "User", "forget_me"}) sym(f, {name});
  // "_" stands for exactly one character: "get" has none to offer and drops out, while "forget_me"
  // fails because the pattern is anchored at the start. The two hits come in byte order, 'U'
  // before '_'; a tier that took the underscore literally would put get_user first.
  EXPECT_EQ(names_of(repo->search_symbols({.query = {"get_%"}}).symbols), (Names{"getUser", "get_user"}));
  EXPECT_TRUE(repo->search_symbols({.query = {"user"}, .exact_match = true}).symbols.empty());
  // Without exact mode the same text ignores case, yet without a percent sign it must cover the
  // whole name, so getUser is not a hit.
  EXPECT_EQ(names_of(repo->search_symbols({.query = {"user"}}).symbols), (Names{"User"}));
  EXPECT_EQ(names_of(repo->search_symbols({.query = {"User"}, .exact_match = true}).symbols), (Names{"User"}));
}

TEST_F(SymbolSearchTest, ExactModeWithSeveralNamesRanksByBonusesThenName) {
  int64_t f = file("m.py");
  sym(f, {"Admin", "class", "tests.Admin"});              // 0
  sym(f, {"Guest", "class", "tests.Guest", 1, 0, true});  // 20
  sym(f, {"User", "class", "app.User", 1, 0, true});      // 30
  sym(f, {"Owner", "class", "app.Owner"});                // 10
  sym(f, {"Other", "class", "app.Other", 1, 0, true});    // not asked for
  // The names are passed in an order that is neither the expected one nor alphabetical, so the
  // result can only come from the bonuses noted above: 30, 20, 10, 0.
  auto page = repo->search_symbols({.query = {"User", "Admin", "Guest", "Owner"}, .exact_match = true});
  EXPECT_EQ(names_of(page.symbols), (Names{"User", "Guest", "Owner", "Admin"}));
  EXPECT_EQ(page.total_count, 4);
}

TEST_F(SymbolSearchTest, KindLanguageAndEmptyQuery) {
  int64_t py = file("m.py");
  int64_t md = file("README.md", "markdown");
  sym(py, {"Config", "class"});
  sym(py, {"config", "variable"});
  sym(md, {"Configuration", "module"});
  // The markdown symbol Configuration matches the pattern too but is not counted, because
  // source_only is on unless the caller turns it off, as the third search does.
  EXPECT_EQ(repo->search_symbols({.query = {"%config%"}, .kind = ""}).total_count, 2);  // "" = every kind
  EXPECT_EQ(names_of(repo->search_symbols({.query = {"%config%"}, .kind = "class"}).symbols), (Names{"Config"}));
  auto all = repo->search_symbols({.query = {"%config%"}, .source_only = false});
  EXPECT_EQ(names_of(all.symbols), (Names{"Config", "config", "Configuration"}));

  // Created after the inserts so that it counts the search alone. An empty pattern list has to be
  // answered without touching the database.
  StatementCounter statements(repo->db());
  auto none = repo->search_symbols({.query = {}});
  EXPECT_TRUE(none.symbols.empty());
  EXPECT_EQ(none.total_count, 0);
  EXPECT_FALSE(none.truncated);
  EXPECT_EQ(statements.count(), 0);
}

TEST_F(SymbolSearchTest, PagingTotalsAndTruncation) {
  int64_t f = file("m.py");
  for (const char* name : {"item_a", "item_b", "item_c", "item_d", "item_e"}) sym(f, {name});
  struct Case {
    int64_t limit, offset;
    Names names;
    bool truncated;
  };
  // truncated means that offset plus rows returned is still below the total of 5. So {2, 3} gives
  // 3 + 2 = 5 and false, while a limit of 0 returns nothing but is truncated at offset 4 (4 < 5)
  // and not at offset 5. The total stays 5 even when the offset is past the end.
  const Case cases[] = {
      {2, 0, {"item_a", "item_b"}, true},
      {2, 3, {"item_d", "item_e"}, false},
      {2, 4, {"item_e"}, false},
      {2, 5, {}, false},
      {0, 0, {}, true},
      {0, 4, {}, true},
      {0, 5, {}, false},
      {5, 0, {"item_a", "item_b", "item_c", "item_d", "item_e"}, false},
  };
  for (const auto& c : cases) {
    auto page = repo->search_symbols({.query = {"item%"}, .limit = c.limit, .offset = c.offset});
    EXPECT_EQ(names_of(page.symbols), c.names) << c.limit << "/" << c.offset;
    EXPECT_EQ(page.total_count, 5) << c.limit << "/" << c.offset;
    EXPECT_EQ(page.truncated, c.truncated) << c.limit << "/" << c.offset;
  }
}

TEST_F(SymbolSearchTest, LargePagesReadTheirRowsInSlices) {
  cap_host_parameters();
  int64_t f = file("m.py");
  {
    auto tx = repo->db().transaction();
    // Starting at 10000 keeps the numbers at five digits, so byte order of the names equals
    // numeric order and the page's ends can be computed.
    for (int i = 0; i < 1900; ++i) sym(f, {"item" + std::to_string(10000 + i)});
  }
  auto page = repo->search_symbols({.query = {"item%"}, .limit = 1850, .offset = 10});
  ASSERT_EQ(page.symbols.size(), 1850u);
  // Offset 10 starts at 10000 + 10, and 1850 rows later the last is 10010 + 1849 = 11859. Both
  // ends together show that the slices were put back in ranked order. 10 + 1850 is below 1900,
  // hence truncated.
  EXPECT_EQ(page.symbols.front().name(), "item10010");
  EXPECT_EQ(page.symbols.back().name(), "item11859");
  EXPECT_TRUE(page.truncated);
}

TEST_F(SymbolSearchTest, SymbolsComeWithoutBodyDigest) {
  int64_t f = file("m.py");
  // The symbol is given a digest on insertion, so its absence in the result below comes from what
  // the search reads, not from the test data.
  repo->insert_symbol(Symbol(std::nullopt, f, "run", "function", "m.run", 3, 9, std::string("def run()"), true,
                             std::string("Docs"), std::string("digest")));
  auto page = repo->search_symbols({.query = {"run"}});
  ASSERT_EQ(page.symbols.size(), 1u);
  EXPECT_EQ(page.symbols[0].signature(), "def run()");
  EXPECT_EQ(page.symbols[0].docstring(), "Docs");
  EXPECT_FALSE(page.symbols[0].body_digest());
  EXPECT_TRUE(page.symbols[0].is_export());
}

// ---- exported symbols ----

TEST_F(SymbolSearchTest, ExportedSymbolsOfSourceFilesInNameOrder) {
  int64_t py = file("src/app.py");
  int64_t sql = file("db/schema.sql", "sql");
  int64_t readme = file("README.MD", "python");  // stored as python on purpose: only the suffix drops it
  int64_t cmd = file("tools/run.cmd", "python");
  int64_t md = file("docs/guide.md", "markdown");
  sym(py, {"zeta", "function", "", 1, 0, true});
  sym(py, {"Alpha", "class", "", 1, 0, true});
  sym(py, {"hidden", "function", "", 1, 0, false});
  sym(sql, {"users", "class", "", 1, 0, true});
  sym(readme, {"Readme", "module", "", 1, 0, true});
  sym(cmd, {"launcher", "function", "", 1, 0, true});
  sym(md, {"Guide", "module", "", 1, 0, true});

  // With no exclusions passed, README.MD stays in, as its stored language is python; Guide is
  // dropped for its markdown language and "hidden" for not being exported. Byte order puts the
  // capitalised names first.
  auto all = repo->get_exported_symbols();
  EXPECT_EQ(names_of(all.symbols), (Names{"Alpha", "Readme", "launcher", "users", "zeta"}));
  EXPECT_EQ(all.total_count, 5);

  // Case is ignored on both sides: ".md" drops README.MD and ".SQL" drops schema.sql.
  auto no_md = repo->get_exported_symbols(std::nullopt, 100, 0, std::vector<std::string>{".md", ".SQL"});
  EXPECT_EQ(names_of(no_md.symbols), (Names{"Alpha", "launcher", "zeta"}));
  EXPECT_EQ(no_md.total_count, 3);
  // Without its dot the extension is a bare suffix: run.cmd ends in "md".
  auto bare = repo->get_exported_symbols(std::nullopt, 100, 0, std::vector<std::string>{"md"});
  EXPECT_EQ(names_of(bare.symbols), (Names{"Alpha", "users", "zeta"}));

  // Alpha and users are the two classes. The total counts both although the limit lets one
  // through, and 0 + 1 < 2 makes the page truncated.
  auto classes = repo->get_exported_symbols(std::string("class"), 1, 0);
  EXPECT_EQ(names_of(classes.symbols), (Names{"Alpha"}));
  EXPECT_EQ(classes.total_count, 2);
  EXPECT_TRUE(classes.truncated);
  // An empty kind means no kind filter, and an empty exclusion list drops nothing; the markdown
  // file is still left out by its language, so the total is again 5.
  EXPECT_EQ(repo->get_exported_symbols(std::string(""), 100, 0, std::vector<std::string>{}).total_count, 5);
}

// The exclusion is checked on the rows walked in name order, read in
// windows: pages across many windows, most rows excluded, must be those of
// the statement that filters in its condition.
TEST_F(SymbolSearchTest, ExportedPagesWithExclusionsAreThoseOfTheFilteringStatement) {
  const std::vector<int64_t> files = {file("src/a.py"), file("db/b.sql", "sql"), file("docs/c.TXT", "python"),
                                      file("src/d.py")};
  auto tx = repo->db().transaction();
  for (int i = 0; i < 400; ++i) {
    // Names repeat (ties) and fall in the excluded files four times in five.
    sym(files[static_cast<size_t>(i % 5 == 0   ? 0
                                  : i % 5 == 4 ? 3
                                               : i % 3 + 1)],
        {fmt::format("n{:03}", (i * 37) % 150), i % 2 ? "function" : "class", fmt::format("x.s{}", i), 1, 0, true});
  }
  tx.commit();
  const std::vector<std::string> excluded{".sql", ".txt"};
  // Computes the reference page with plain SQL that filters in its condition. The placeholders are
  // positional: the optional kind must be pushed before limit and offset, in the order in which
  // the text is put together.
  auto expected = [&](const std::optional<std::string>& kind, int64_t limit, int64_t offset) {
    std::string sql =
        "SELECT s.fqn FROM symbols s JOIN files f ON s.file_id = f.id WHERE s.is_export = 1 AND "
        "LOWER(f.path) NOT LIKE '%.sql' AND LOWER(f.path) NOT LIKE '%.txt'";
    Params params;
    if (kind) {
      sql += " AND s.kind = ?";
      params.emplace_back(*kind);
    }
    sql += " ORDER BY s.name ASC LIMIT ? OFFSET ?";
    params.emplace_back(limit);
    params.emplace_back(offset);
    Names out;
    for (const auto& row : repo->db().fetchall(sql, params)) out.push_back(as_text(row[0]));
    return out;
  };
  struct Case {
    std::optional<std::string> kind;
    int64_t limit, offset;
  };
  const Case cases[] = {{std::nullopt, 10, 0},   {std::nullopt, 300, 0},  {std::nullopt, 5, 150},
                        {std::nullopt, 50, 158}, {std::nullopt, 10, 500}, {"class", 70, 3},
                        {"function", 1, 0},      {std::nullopt, 20, -5}};
  for (const auto& [kind, limit, offset] : cases) {
    const SymbolPage page = repo->get_exported_symbols(kind, limit, offset, excluded, false);
    Names fqns;
    // Names repeat, since (i * 37) % 150 has only 150 values for 400 rows, but the fqn holds i and
    // is unique. Comparing fqns therefore also catches rows of equal name that are swapped, lost
    // or read twice at a window's edge.
    for (const Symbol& symbol : page.symbols) fqns.push_back(symbol.fqn());
    const std::string label = fmt::format("kind {} limit {} offset {}", kind.value_or("-"), limit, offset);
    // A negative offset has to act like 0, so the reference is asked with the clamped value.
    EXPECT_EQ(fqns, expected(kind, limit, std::max<int64_t>(offset, 0))) << label;
    // Asking the reference for one row more than the limit tells whether anything follows the
    // page: more than limit rows means truncated.
    EXPECT_EQ(page.truncated,
              expected(kind, limit + 1, std::max<int64_t>(offset, 0)).size() > static_cast<size_t>(limit))
        << label;
  }
}

// ---- definitions ----

class DefinitionTest : public NavigationTest {};

// The weights are 0.5 as base, 0.2 for exported, 0.3 for the context's own file and 0.15 for its
// component. An exported symbol of the same component gets 0.5 + 0.2 + 0.15 = 0.85, and one
// elsewhere 0.7, ahead of an unexported neighbour at 0.65.
TEST_F(DefinitionTest, ConfidenceTableWithAComponent) {
  int64_t comp = component("core");
  int64_t ctx = file("core/ctx.py", "python", comp);
  int64_t same_comp = file("core/other.py", "python", comp);
  int64_t outside = file("lib/far.py");
  sym(ctx, {"Handler", "class", "ctx.Handler.private"});
  sym(ctx, {"Handler", "class", "ctx.Handler", 5, 0, true});
  sym(same_comp, {"Handler", "class", "other.Handler"});
  sym(same_comp, {"Handler", "class", "other.Handler.exp", 1, 0, true});
  sym(outside, {"Handler", "class", "far.Handler"});
  sym(outside, {"Handler", "class", "far.Handler.exp", 1, 0, true});

  auto found = repo->find_definition("Handler", std::string("core/ctx.py"));
  std::vector<std::pair<std::string, double>> got;
  for (const auto& [symbol, confidence] : found) got.emplace_back(symbol.fqn(), confidence);
  const std::vector<std::pair<std::string, double>> want = {
      {"ctx.Handler", 1.0},                         // 0.5 + 0.2 + 0.3 + 0.15, capped
      {"ctx.Handler.private", 0.9500000000000001},  // 0.5 + 0.3 + 0.15
      {"other.Handler.exp", 0.85},
      {"far.Handler.exp", 0.7},
      {"other.Handler", 0.65},
      {"far.Handler", 0.5},
  };
  // Doubles are compared exactly here, so the last digit of 0.9500000000000001 is part of the
  // contract; summing the same weights in another order can change it.
  EXPECT_EQ(got, want);
  EXPECT_FALSE(found[0].first.body_digest());

  // The context file may be written with backslashes for the look-up of its
  // component, but the same-file bonus compares the text as passed.
  auto backslashed = repo->find_definition("Handler", std::string("core\\ctx.py"));
  EXPECT_EQ(backslashed[0].first.fqn(), "ctx.Handler");
  // 0.5 + 0.2 + 0.15, without the 0.3 for the same file. That ties with other.Handler.exp, and the
  // path core/ctx.py sorts before core/other.py.
  EXPECT_EQ(backslashed[0].second, 0.85);
  EXPECT_EQ(backslashed[1].first.fqn(), "other.Handler.exp");
}

TEST_F(DefinitionTest, ContextWithoutComponentOrNotIndexed) {
  int64_t comp = component("core");
  int64_t ctx = file("app/main.py");
  int64_t in_comp = file("core/x.py", "python", comp);
  sym(ctx, {"run", "function", "main.run"});
  sym(ctx, {"run", "function", "main.run.exp", 1, 0, true});
  sym(in_comp, {"run", "function", "x.run"});
  sym(in_comp, {"run", "function", "x.run.exp", 1, 0, true});
  auto with_context = repo->find_definition("run", std::string("app/main.py"));
  std::vector<double> confidences;
  for (const auto& entry : with_context) confidences.push_back(entry.second);
  // The context file has no component, so nobody gets the 0.15: 0.5 + 0.2 + 0.3, then 0.5 + 0.3,
  // then 0.7 and 0.5 for the two symbols in core/x.py.
  EXPECT_EQ(confidences, (std::vector<double>{1.0, 0.8, 0.7, 0.5}));
  EXPECT_EQ(with_context[1].first.fqn(), "main.run");

  // An unknown path, an empty one and no context at all must give the same answer: no context
  // bonus, and no error.
  for (const auto& context :
       {std::optional<std::string>("nowhere.py"), std::optional<std::string>(""), std::optional<std::string>()}) {
    auto found = repo->find_definition("run", context);
    ASSERT_EQ(found.size(), 4u);
    // Exported first (0.7), then by path: app/main.py before core/x.py.
    EXPECT_EQ(found[0].first.fqn(), "main.run.exp");
    EXPECT_EQ(found[1].first.fqn(), "x.run.exp");
    EXPECT_EQ(found[1].second, 0.7);
    EXPECT_EQ(found[2].first.fqn(), "main.run");
    EXPECT_EQ(found[3].second, 0.5);
  }
}

TEST_F(DefinitionTest, ExactNameAndNoCandidateRunsOneStatement) {
  int64_t f = file("m.py");
  sym(f, {"User", "class"});
  StatementCounter statements(repo->db());
  // Definition names are case-sensitive, so "user" finds no candidate although "User" exists and
  // the context file is indexed.
  EXPECT_TRUE(repo->find_definition("user", std::string("m.py")).empty());
  EXPECT_EQ(statements.count(), 1);  // the context file is not looked up
  EXPECT_EQ(repo->find_definition("User").size(), 1u);
}

TEST_F(DefinitionTest, ContextCandidateOutranksExportedElsewhere) {
  int64_t comp = component("core");
  int64_t a = file("a/x.py");
  int64_t b = file("b/y.py");
  int64_t ctx = file("core/c.py", "python", comp);
  // The symbol of b/y.py goes in before that of a/x.py, so their tie at 0.5 shows that the path
  // decides, not the order of insertion.
  sym(b, {"parse", "function", "y.parse"});
  sym(a, {"parse", "function", "x.parse"});
  sym(a, {"parse", "function", "x.parse.exp", 1, 0, true});
  sym(ctx, {"parse", "function", "c.parse"});
  auto found = repo->find_definition("parse", std::string("core/c.py"));
  std::vector<std::string> order;
  for (const auto& entry : found) order.push_back(entry.first.fqn());
  // The unexported c.parse wins with 0.5 + 0.3 + 0.15 against 0.7 for the exported x.parse.exp:
  // being in the context file outweighs being exported elsewhere.
  EXPECT_EQ(order, (Names{"c.parse", "x.parse.exp", "x.parse", "y.parse"}));
  EXPECT_EQ(found[0].second, 0.9500000000000001);
}

}  // namespace
}  // namespace zn
