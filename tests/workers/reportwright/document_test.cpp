// REPORT.md: the whole document of a small index, line by line; the empty
// index; the confidence note; and the choices and limits of its sections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/regex.hpp"
#include "workers/reportwright/detail.hpp"
#include "workers/reportwright/fixture.hpp"
#include "workers/reportwright/reportwright.hpp"

namespace zn::testing {
namespace {

using namespace reportwright_detail;
using Lines = std::vector<std::string>;

// The line is matched from end to end, so the wording around the time is fixed and just two parts
// may vary: the digits of the time and group 1. Group 1 takes what stands between "index pass."
// and " Refresh with": nothing for an empty index, or a freshness note with its leading space.
const std::string kHeaderPattern =
    "Generated at \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2} while HEAD was `unknown`; the report reflects the index "
    "contents, which may lag the working tree until the next index pass\\.(.*) Refresh with "
    "`status\\(action=\"report\"\\)` or `zelto-norvak report`\\.";

// Both whole-document tests append these lines to what they expect, so a change of the closing
// wording is made once, here. Adjacent literals without a comma form one line of the report. The
// last empty string stands for the line feed that ends the document.
const Lines kClosing = {
    "## Query deeper",
    "",
    "This report is a static snapshot. For live queries use the zelto-norvak MCP tools (or `zelto-norvak query` on "
    "the CLI):",
    "",
    "- `explore(query=\"topic\")` \u2014 one-call multi-strategy investigation",
    "- `symbol(action=\"callers\"/\"references\")` \u2014 who uses this symbol",
    "- `wiki(action=\"ask\", query=...)` \u2014 zevo-dezu Q&A over the codebase",
    "",
    "The production dependency graph is machine-readable in `graph.json` next to this report (nodes = source files, "
    "edges = weighted file\u2192file references, each carrying the evidence that resolved it; see its `schema` and "
    "`provenance` keys).",
    "",
};

// Gives the tests the whole report as lines they can compare. The report is generated anew at each
// call of document(), so a test may change the index between two calls and see the effect.
class ReportDocument : public ReportFixture {
 protected:
  // The document's lines with the generation time line checked and replaced
  // by what follows the fixed sentence (the freshness note, if any).
  Lines document() {
    Lines lines = lines_of(generate_report(repo(), root()));
    EXPECT_GT(lines.size(), 3u);
    const auto m = kit::Regex::compile(kHeaderPattern).fullmatch(lines[2]);
    EXPECT_TRUE(m.has_value()) << lines[2];
    // On a mismatch the line becomes "?", so the caller's comparison fails as well and an empty
    // match is never read.
    lines[2] = m ? m->group(1) : "?";
    return lines;
  }
};

// With no files, symbols or edges the report goes straight from the index counts to the closing
// section: no confidence note, no tables and no rankings. The third line is empty because
// document() found no freshness note in it.
TEST_F(ReportDocument, EmptyIndex) {
  Lines expected = {"# Repo Report \u2014 proj",
                    "",
                    "",
                    "",
                    "**Index:** 0 files \u00b7 0 symbols \u00b7 0 graph edges \u00b7 0 components",
                    ""};
  expected.insert(expected.end(), kClosing.begin(), kClosing.end());
  EXPECT_EQ(document(), expected);
  // A component without files shows no table, and no layout either.
  component("empty");
  // Index 4 is the line of counts, the one line that a component without files changes.
  expected[4] = "**Index:** 0 files \u00b7 0 symbols \u00b7 0 graph edges \u00b7 1 components";
  EXPECT_EQ(document(), expected);
}

TEST_F(ReportDocument, WholeDocumentOfASmallIndex) {
  const int64_t core = component("core", "domain");
  const int64_t api = component("api", "interface");
  const int64_t models = file("core/models.py", "python", core);
  const int64_t views = file("api/views.py", "python", api);
  // This file belongs to no component, so the counts say 3 files while the rows of the Components
  // table add up to 2. It shows up in the Tests section instead.
  const int64_t tests = file("tests/test_views.py");
  const int64_t model = symbol(models, "Model", "class", 1, true, "core.models.Model");
  const int64_t save = symbol(models, "save", "method", 3, true, "core.models.Model.save");
  const int64_t helper = symbol(models, "helper", "function", 10, true, "core.models.helper");
  const int64_t old = symbol(models, "old", "function", 30, true, "core.models.old");
  const int64_t index = symbol(views, "index", "function", 1, true, "api.views.index");
  const int64_t detail = symbol(views, "detail", "function", 8, true, "api.views.detail");
  const int64_t main = symbol(views, "main", "function", 20, true, "api.views.main");
  // The test file holds a function, a class and a method. The expected Tests section counts 3
  // symbols for its directory but 1 test function, so neither the class nor the method counts as a
  // test function.
  const int64_t test_index = symbol(tests, "test_index", "function", 1, true, "tests.test_views.test_index");
  symbol(tests, "TestDetail", "class", 5, true, "tests.test_views.TestDetail");
  const int64_t test_detail =
      symbol(tests, "test_detail", "method", 6, true, "tests.test_views.TestDetail.test_detail");
  // The resolution in the third argument decides what an edge counts for. With "import", "unique"
  // and "local" as evidence, `Model` is referenced from index and detail, and `helper` from index
  // and save, which gives each 2 refs.
  edge(index, model, "import");
  edge(index, helper, "unique");
  edge(detail, model, "import");
  // A legacy edge is no evidence, so `old` still counts as having no callers and is listed as an
  // entry point, and `detail` shows 1 call although two edges leave it.
  edge(detail, old, "legacy");
  edge(save, helper, "local");
  edge(main, index, "import");
  // Edges from tests count in the confidence figure (7 of 8) but not in the rankings: `index` has
  // 1 ref, from main, and not 2. `detail`, called from a test alone, appears neither in the fan-in
  // list nor among the entry points.
  edge(test_index, index, "unique");
  edge(test_detail, detail, "unique");
  // One fixed time in all rows makes the freshness note predictable; it comes back as the third
  // line of document().
  repo().db().execute("UPDATE files SET indexed_at = '2024-05-06T07:08:09'");

  Lines expected = {
      "# Repo Report \u2014 proj",
      "",
      " Index contents last updated: 2024-05-06T07:08:09.",
      "",
      "**Index:** 3 files \u00b7 10 symbols \u00b7 8 graph edges \u00b7 2 components",
      "",
      // 7 of 8 is 87.5%, 1 of 8 is 12.5%: halves go to the even neighbour.
      "**Graph confidence:** 88% of 8 edges are evidence-backed (defined in the same file, reached through an import, "
      "or the only definition of that name in production code). Rankings below count ONLY those, and only references "
      "from production code \u2014 not from the test suite. 1 edges (12%) predate provenance tracking and are "
      "unverified name matches; they are excluded from every ranking, so those rankings are incomplete until you run "
      "`zelto-norvak rebuild`.",
      "",
      "## Components",
      "",
      "| Component | Layer | Path | Files | Symbols |",
      "| --- | --- | --- | --- | --- |",
      "| core | domain | `core/**` | 1 | 4 |",
      "| api | interface | `api/**` | 1 | 3 |",
      "",
      "## Component dependencies",
      "",
      "- api \u2192 core (2 refs)",
      "",
      "## Likely entry points",
      "",
      "Exported symbols with no internal callers:",
      "",
      "- `main` (function) \u2014 api/views.py:20",
      "- `old` (function) \u2014 core/models.py:30",
      "",
      "## Most-referenced symbols (fan-in)",
      "",
      "- `Model` (class) \u2014 core/models.py:1, 2 refs",
      "- `helper` (function) \u2014 core/models.py:10, 2 refs",
      "- `index` (function) \u2014 api/views.py:1, 1 refs",
      "",
      "## Highest fan-out symbols (coordinators)",
      "",
      "- `index` (function) \u2014 api/views.py:1, 2 calls",
      "- `detail` (function) \u2014 api/views.py:8, 1 calls",
      "- `main` (function) \u2014 api/views.py:20, 1 calls",
      "- `save` (method) \u2014 core/models.py:3, 1 calls",
      "",
      "## Tests",
      "",
      "1 test files \u00b7 1 test functions",
      "",
      "| Test directory | Files | Symbols |",
      "| --- | --- | --- |",
      "| `tests` | 1 | 3 |",
      "",
      "Largest test files: `tests/test_views.py`",
      "",
      "For tests covering specific changes: `tests(action=\"recommended\", changed_files=[...])` or `zelto-norvak "
      "query tests`.",
      "",
  };
  expected.insert(expected.end(), kClosing.begin(), kClosing.end());
  EXPECT_EQ(document(), expected);
}

// Calls the note's function directly with edge counts by resolution, so no index has to be filled
// to reach each wording.
TEST_F(ReportDocument, ConfidenceNote) {
  const std::string warning =
      "> **The rankings below are empty or unreliable.** No edge in this index carries evidence of how it was "
      "resolved \u2014 the graph predates provenance tracking. Run `zelto-norvak rebuild` to resolve every reference, "
      "then regenerate this report.";
  // Starts with a space because the percentage and the total are put before it, as in "75% of 4".
  const std::string head =
      " edges are evidence-backed (defined in the same file, reached through an import, or the only definition of "
      "that name in production code). Rankings below count ONLY those, and only references from production code "
      "\u2014 not from the test suite.";
  struct Case {
    std::map<std::string, int64_t> provenance;
    Lines expected;
  };
  // Evidence is local, import and unique together. No edges give no lines at all; edges without
  // evidence give the warning in place of a percentage, even when some are ambiguous or
  // model-bound. Otherwise the share is stated and a sentence follows for the kind left out: 1
  // unique and 7 legacy make 12.5% and 87.5%, printed as 12% and 88%. Each note ends with an empty
  // line to part it from the next section.
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"legacy", 5}}, {warning, ""}},
      {{{"legacy", 2}, {"ambiguous", 3}, {"model", 1}}, {warning, ""}},
      {{{"local", 3}, {"import", 1}, {"unique", 2}}, {"**Graph confidence:** 100% of 6" + head, ""}},
      {{{"unique", 1}, {"legacy", 7}},
       {"**Graph confidence:** 12% of 8" + head +
            " 7 edges (88%) predate provenance tracking and are unverified name matches; they are excluded from every "
            "ranking, so those rankings are incomplete until you run `zelto-norvak rebuild`.",
        ""}},
      {{{"local", 3}, {"ambiguous", 1}},
       {"**Graph confidence:** 75% of 4" + head +
            " 1 are ambiguous (several same-named definitions) and also excluded.",
        ""}},
      {{{"import", 1}, {"model", 1}},
       {"**Graph confidence:** 50% of 2" + head +
            " 1 were re-bound by the decision model (resolution `model`, confidence on the edge); a judgement rather "
            "than evidence, so also excluded from rankings.",
        ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(_confidence_note(c.provenance), c.expected);
}

TEST_F(ReportDocument, TruncationNotesAndSymbolSections) {
  // The arguments are the number shown, the total and the noun. A table that fits exactly gets no
  // note; one row more does.
  EXPECT_EQ(_truncation_note(20, 20, "components"), "");
  EXPECT_EQ(_truncation_note(20, 21, "components"), "\n_20 of 21 components shown._\n");
  // Without rows the heading is dropped too, so the report has no empty sections.
  EXPECT_EQ(_symbol_section("T", {}, "fan_in", "refs"), Lines{});
  // A row without the named count is listed without one.
  EXPECT_EQ(_symbol_section("T", {{"f", "function", "a.py", 3, 7, "fan_out"}}, "fan_in", "refs"),
            (Lines{"## T", "", "- `f` (function) \u2014 a.py:3", ""}));
}

// The Components table needs half of the production files covered; a
// component of test files only does not count.
TEST_F(ReportDocument, ComponentsOrLayoutByCoverage) {
  const int64_t core = component("core");
  const int64_t qa = component("qa", "test");
  for (int i = 0; i < 4; ++i) file("tests/test_" + std::to_string(i) + ".py", "python", qa);
  // Files m10 to m18 go to core and m19 to m29 to no component: 9 of 20, just under half. If the
  // four test files counted as covered, it would be 13 of 24 and the table would already appear.
  for (int i = 0; i < 20; ++i) {
    const std::string path = "pkg/sub/m" + std::to_string(10 + i) + ".py";
    file(path, "python", i < 9 ? std::optional<int64_t>(core) : std::nullopt);
  }
  // Builds a new document for each question, so the answers after the UPDATE reflect it.
  const auto has = [&](const std::string& heading) {
    const Lines lines = document();
    return std::find(lines.begin(), lines.end(), heading) != lines.end();
  };
  EXPECT_FALSE(has("## Components"));  // 9 of 20
  EXPECT_TRUE(has("## Layout (source directories)"));
  // m19 is the first file without a component. Moving it to core makes exactly half, which is
  // enough.
  repo().db().execute("UPDATE files SET component_id = ? WHERE path = 'pkg/sub/m19.py'", {core});
  EXPECT_TRUE(has("## Components"));  // 10 of 20
  EXPECT_FALSE(has("## Layout (source directories)"));
  const Lines lines = document();
  // qa has no production files, and such a component gets no row of zeros.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "| qa | test | `qa/**` | 0 | 0 |"), lines.end());
}

TEST_F(ReportDocument, TablesStopAtTheirLimits) {
  // 21 components each depending on a hub: 21 dependency rows and, with the
  // hub, 22 components. The table shows 20 of 22; the list 20 bullets.
  const int64_t hub = component("hub");
  const int64_t target = symbol(file("hub/h.py", "python", hub), "h", "function", 1, true, "hub.h");
  for (int i = 0; i < 21; ++i) {
    const std::string name = "c" + std::to_string(10 + i);
    const int64_t c = component(name);
    // Every x calls the same target from a component of its own, so each edge makes a separate
    // dependency on hub.
    edge(symbol(file(name + "/x.py", "python", c), "x", "function", 1, true, name + ".x"), target, "unique");
  }
  const Lines lines = document();
  const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  // From the header row, +1 is the separator and +2 to +21 are the 20 rows, so the note's blank
  // line is at +22.
  const auto table = at("| Component | Layer | Path | Files | Symbols |");
  // A note is one element with a line feed on each side: between blank lines.
  EXPECT_EQ(Lines(lines.begin() + table + 22, lines.begin() + table + 26),
            (Lines{"", "_20 of 22 components shown._", "", "## Component dependencies"}));
  // The heading is followed by a blank line, then bullets at +2 to +21. The cut is noted without
  // the total, unlike the one under the components.
  const auto deps = at("## Component dependencies");
  EXPECT_EQ(lines[deps + 2].substr(0, 2), "- ");
  EXPECT_EQ(lines[deps + 21].substr(0, 2), "- ");
  EXPECT_EQ(Lines(lines.begin() + deps + 22, lines.begin() + deps + 26),
            (Lines{"", "_First 20 dependencies shown._", "", "## Likely entry points"}));
}

TEST_F(ReportDocument, TestsSectionShowsTenDirectories) {
  // Twelve directories, d10 to d21, with one test function each. The second file in d10 has no
  // symbols, so it raises the file count to 13 and leaves d10 at 1 symbol.
  for (int i = 0; i < 12; ++i) {
    const std::string dir = "tests/d" + std::to_string(10 + i);
    const int64_t f = file(dir + "/test_a.py");
    if (i == 0) file(dir + "/test_b.py");
    symbol(f, "test_one", "function", 1, true, dir + ".test_one");
  }
  // A test function in a language outside the source languages counts among
  // the functions, not among the files.
  symbol(file("tests/test_data.yaml", "yaml"), "test_yaml", "function", 1, true, "y.test_yaml");
  const Lines lines = document();
  const auto section = std::find(lines.begin(), lines.end(), "## Tests") - lines.begin();
  // The two 13s have different sources: 12 + 1 files with the extra one in d10, and 12 + 1
  // functions with the one in the YAML file.
  EXPECT_EQ(lines[section + 2], "13 test files \u00b7 13 test functions");
  EXPECT_EQ(lines[section + 6], "| `tests/d10` | 2 | 1 |");
  EXPECT_EQ(lines[section + 7], "| `tests/d11` | 1 | 1 |");
  // Rows run from +6 to +15, so d19 is the tenth and last; d20 and d21 are left out, and the blank
  // line comes right after with no note of the cut.
  EXPECT_EQ(lines[section + 15], "| `tests/d19` | 1 | 1 |");
  EXPECT_EQ(lines[section + 16], "");
  // The list of largest files stops at five.
  EXPECT_EQ(lines[section + 17],
            "Largest test files: `tests/d10/test_a.py`, `tests/d11/test_a.py`, `tests/d12/test_a.py`, "
            "`tests/d13/test_a.py`, `tests/d14/test_a.py`");
}

}  // namespace
}  // namespace zn::testing
