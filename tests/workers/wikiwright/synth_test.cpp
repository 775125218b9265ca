// Page writing and publishing of the wiki engine: the clean-up chain (gap
// markers, hedges, empty sections), body assembly, citations and chunks over
// the indexed shop project, the page build with a scripted loopback chat
// service (reuse, revision, refusal of an empty body, sequence diagram), the
// claim check, the correction pass, and README.md and manifest.json.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/json.hpp"
#include "kit/text.hpp"
#include "storage/repository/repository.hpp"
#include "workers/wikiwright/synth.hpp"
#include "workers/wikiwright/synth_fixture.hpp"

namespace fs = std::filesystem;

namespace zn::testing {
namespace {

using kit::Json;
using testing_support::slurp;
using testing_support::spit;
using testing_support::SynthRig;
using testing_support::WikiShop;

// The title goes to make_plan twice, the second time as its last argument. Source files, symbols
// and related pages are not set here, so a test that needs them fills them in on the returned
// plan.
PagePlan plan_of(const std::string& id, const std::string& title, const std::string& level,
                 const std::string& importance, const std::string& description) {
  return wiki_detail::make_plan(id, title, level, importance, description, title);
}

// Builds the record as given, with no check on the range. The tests rely on that to hand over
// reversed ranges, such as 7 to 1, and ranges past the end of a file.
Json cite(const std::string& path, long long start, long long end) {
  return {{"path", path}, {"line_start", start}, {"line_end", end}};
}

// The published form of a body: markers stripped, hedges scrubbed, emptied sections pruned.
std::string cleaned(const std::string& body) {
  // Read from the inside out, and the order matters. Hedges that name something become markers
  // first, so stripping can then remove them; scrubbing takes the hedges that named nothing;
  // pruning comes last because the steps before it are what empty a section. For "## Sizes" with
  // the one sentence "The `limit` is not in the provided context.", the sentence becomes a marker,
  // the marker goes, and then the bare heading goes too.
  return _drop_empty_sections(_scrub_hedges(_strip_markers(_hedge_to_marker(body))));
}

// ---- gap markers and hedges -----------------------------------------------------------

TEST(WikiSynthText, HedgesBecomeNeedsAndLeaveNoTrace) {
  // Each case follows one body through two stages: marked is the text after hedges have become
  // markers, needs the names read from that text, and published the result of the whole chain.
  // Where marked equals body, no hedge was turned into a marker.
  struct Case {
    std::string body;
    std::string marked;
    std::vector<std::string> needs;
    std::string published;
  };
  const std::vector<Case> cases{
      // The token nearest the hedge is the missing one.
      {"`Cart` exists, but `Basket.total` is not in the provided context.",
       "<<NEED: Basket.total>>",
       {"Basket.total"},
       "\n"},
      {"First point.  The `x_y` value could not be determined from the context. Third point.",
       "First point. <<NEED: x_y>> Third point.",
       {"x_y"},
       "First point. Third point.\n"},
      {"Settings live in conf/app.yaml, which is not in the given context.",
       "<<NEED: conf/app.yaml>>",
       {"conf/app.yaml"},
       "\n"},
      // A hedged cell without a token of its own takes the row's first token.
      {"| `price` | not in the provided context |",
       "| `price` | <<NEED: price>> |",
       {"price"},
       "| `price` | \u2014 |\n"},
      // Nothing named: only the hedge clause goes, the cell's other words stay.
      {"| Timeout | value could not be determined from the context |",
       "| Timeout | value could not be determined from the context |",
       {},
       "| Timeout | value \u2014 |\n"},
      {"Retries are not in the provided context. Keep going.",
       "Retries are not in the provided context. Keep going.",
       {},
       "Keep going.\n"},
      // A marker written as a code comment goes with its comment sign.
      {"```\nx = 1  # <<NEED: y>>\n```", "```\nx = 1  # <<NEED: y>>\n```", {"y"}, "```\nx = 1\n```\n"},
      // Neither a lower-case marker nor an empty one is a marker.
      {"Keep <<need: x>> and <<NEED:>> as text.",
       "Keep <<need: x>> and <<NEED:>> as text.",
       {},
       "Keep <<need: x>> and <<NEED:>> as text.\n"},
      {"<<NEED:a>> <<NEED: a >> <<NEED:   a>>", "<<NEED:a>> <<NEED: a >> <<NEED:   a>>", {"a"}, "\n"},
      {"- <<NEED: foo>>\n    - nested <<NEED: bar>>",
       "- <<NEED: foo>>\n    - nested <<NEED: bar>>",
       {"foo", "bar"},
       "-\n - nested\n"},
      // A marker over a line break is a need but survives stripping.
      {"See <<NEED:\nfoo>> here.", "See <<NEED:\nfoo>> here.", {"foo"}, "See <<NEED:\nfoo>> here.\n"},
      {"", "", {}, "\n"},
      {"## Sizes\n\nThe `limit` is not in the provided context.\n\n## Use\n\nCall it.",
       "## Sizes\n\n<<NEED: limit>>\n\n## Use\n\nCall it.",
       {"limit"},
       "## Use\n\nCall it.\n"},
  };
  for (const Case& c : cases) {
    // The needs are read from the marked text, before anything is stripped. In the published form
    // the names are gone, so reading them later would lose what the page lacked.
    const std::string marked = _hedge_to_marker(c.body);
    EXPECT_EQ(marked, c.marked) << c.body;
    EXPECT_EQ(_parse_needs(marked), c.needs) << c.body;
    EXPECT_EQ(cleaned(c.body), c.published) << c.body;
  }
  // The second argument is the position of the hedge, and distance is taken to the opening
  // backtick of each token. Here `a` opens at 0 and `b` at 8, so position 6 is 6 away from the
  // first and 2 from the second. In the next check the tokens open at 0 and 6, both 3 away from
  // position 3.
  EXPECT_EQ(_hedge_target("`a` and `b`", 6), "b");
  EXPECT_EQ(_hedge_target("`a` x `b`", 3), "a");  // equal distance: the first
  EXPECT_EQ(_hedge_target("nothing here"), std::nullopt);
}

TEST(WikiSynthText, BlankRunsAndEmptySections) {
  // A run of blank lines shrinks to one, and lines of only spaces or tabs count as blank: "a",
  // three blank lines, "b" keeps one between them. Leading blank lines follow the same rule and
  // are not removed altogether. Inside a code fence nothing changes, and a fence that is not
  // closed protects the text to its end.
  const std::vector<std::pair<std::string, std::string>> collapse{
      {"a\n\n\n\nb", "a\n\nb"},         {"\n\n\na", "\na"},           {"a\n \t\n\t\nb", "a\n\nb"},
      {"```\n\n\n```", "```\n\n\n```"}, {"```\n\n\nx", "```\n\n\nx"}, {"", ""},
  };
  for (const auto& [in, out] : collapse) EXPECT_EQ(_collapse_blank_runs(in), out) << in;

  // Headings of levels two and three are pruned when nothing but blank lines or other emptied
  // sections follows them, so "## A" goes together with its empty "### A1". A "# Title" stays even
  // when bare. A fourth-level heading, an indented heading, a lone "##" and a line inside a fence,
  // closed or not, count as content and keep the section above them. The result ends in a newline
  // even for empty input, and CRLF becomes LF.
  const std::vector<std::pair<std::string, std::string>> pruning{
      {"## A\n\n\n## B\ntext\n", "## B\ntext\n"},
      {"intro\n## A\n\n", "intro\n"},
      {"## A\n### A1\n\n## B\ntext", "## B\ntext\n"},
      {"## A\nintro\n### A1\n", "## A\nintro\n"},
      {"## A\n#### deep\ntext", "## A\n#### deep\ntext\n"},
      {"### C\n## D\ntext", "## D\ntext\n"},
      {"# Title\n\n## A\n\n## B\n", "# Title\n"},
      {"## Code\n```\n## not a heading\n```\n", "## Code\n```\n## not a heading\n```\n"},
      {"## Open\n```\n## x\n\n## y\n", "## Open\n```\n## x\n\n## y\n"},
      {"## A\n##\n", "## A\n##\n"},
      {"## A\n  ## indented\n", "## A\n  ## indented\n"},
      {"", "\n"},
      {"## A\r\ntext\r\n## B\r\n", "## A\ntext\n"},
  };
  for (const auto& [in, out] : pruning) EXPECT_EQ(_drop_empty_sections(in), out) << in;
}

// ---- body assembly --------------------------------------------------------------------

TEST(WikiSynthText, SanitizeStructuralBodyAndAssembly) {
  // Only the exact language word mermaid counts, in any letter case and with a blank before it, so
  // a mermaidjs block stays. A Mermaid fence that is not closed takes the rest of the text with
  // it. Remote images go while relative ones stay, and a removed link leaves the blanks on both
  // sides, hence the two spaces in "see  now".
  const std::vector<std::pair<std::string, std::string>> sanitize{
      {"![d](https://example.com/y.png)", ""},
      {"![d](img/y.png)", "![d](img/y.png)"},
      {"a\n```mermaid\ngraph TD\n```\nb", "a\n\nb"},
      // Whatever a viewer would draw as Mermaid goes, fenced any way.
      {"```Mermaid\nx\n```", ""},
      {"a\n~~~mermaid\nsequenceDiagram\n~~~\nb", "a\nb"},
      {"``` mermaid\nx\n```\nafter", "after"},
      {"```mermaid\nnever closed", ""},
      {"```mermaidjs\nx\n```", "```mermaidjs\nx\n```"},
      {"see https://mermaid.live/edit#abc now", "see  now"},
      {"![d](https://mermaid.live/x)", ""},
      {"a\n\n\n\n\nb", "a\n\nb"},
      {"a\n\nb", "a\n\nb"},
  };
  for (const auto& [in, out] : sanitize) EXPECT_EQ(WikiGenerator::_sanitize_body(in), out) << in;

  PagePlan plan = plan_of("p", "T", "module", "high", "D");
  // More symbols than the body lists: of the 45 names s0 to s44, only the first 30, s0 to s29,
  // come out as bullets.
  for (int i = 0; i < 45; ++i) plan.symbols.push_back("s" + std::to_string(i));
  const std::string body = WikiGenerator::_structural_body(plan, "grounding");
  std::string bullets;
  for (int i = 0; i < 30; ++i) bullets += "- `s" + std::to_string(i) + "`\n";
  // The grounding text handed in does not show up in the body. The page build test leans on this
  // when it compares stored prose with a body made from another grounding string.
  EXPECT_EQ(body, "D\n\n## Key Symbols\n\n" + bullets +
                      "\n## Details\n\n_Auto-generated structural summary (no LLM configured). Configure `generation` "
                      "+ `ZELTO_LLM_API_KEY` for full prose._\n");
  // With no symbols and no grounding, neither the symbol list nor the details note is written, and
  // the description alone remains.
  EXPECT_EQ(WikiGenerator::_structural_body(plan_of("p", "T", "module", "high", "D"), ""), "D\n");

  // The body is trimmed of its outer blank lines. The diagram source is not: its own final newline
  // plus the one put before the closing fence make the empty line seen here.
  EXPECT_EQ(WikiGenerator::_assemble(plan, "\n\nBody\n\n", {{"Flow", "graph TD\nA-->B\n"}}),
            "# T\n\n> D\n\nBody\n\n## Flow\n\n```mermaid\ngraph TD\nA-->B\n\n```\n");
  // An empty description leaves out the quote line altogether instead of writing a bare "> ".
  EXPECT_EQ(WikiGenerator::_assemble(plan_of("p", "T", "module", "high", ""), "Body", {}), "# T\n\nBody\n");

  // The id "architecture" decides here, although the level is "project". The page below it falls
  // back on its level.
  EXPECT_EQ(_page_aspect(plan_of("architecture", "A", "project", "high", "")), "architecture");
  EXPECT_EQ(_page_aspect(plan_of("m", "M", "module", "high", "")), "module");
  const Json good = Json::parse(R"([["A", "x"], ["B", "y"]])");
  EXPECT_EQ(_coerce_cached_diagrams(&good), (std::vector<WikiDiagram>{{"A", "x"}, {"B", "y"}}));
  // An empty array is a valid cache that holds no diagrams, and so differs from nullopt, which
  // means no usable cache. The page build depends on the difference: a row without cached diagrams
  // is written again.
  const Json empty = Json::array();
  EXPECT_EQ(_coerce_cached_diagrams(&empty), std::vector<WikiDiagram>{});
  // One bad entry spoils the whole list. The good pair ["A", "x"] in the first value is not
  // rescued, and an entry of three strings is refused just like an entry that is no array.
  for (const char* bad : {R"([["A", "x"], "B"])", R"({"A": "x"})", R"([["A", "x", "y"]])"}) {
    const Json value = Json::parse(bad);
    EXPECT_EQ(_coerce_cached_diagrams(&value), std::nullopt) << bad;
  }
  EXPECT_EQ(_coerce_cached_diagrams(nullptr), std::nullopt);
  EXPECT_EQ(_serialize_diagrams({{"A", "x"}, {"B", "y"}}), "A\nx\nB\ny");
}

// ---- citations and chunks over the indexed shop -----------------------------------------

TEST(WikiSynthCitations, ScrubValidateTopUpAndSources) {
  WikiShop shop;
  auto g = shop.generator();
  // A bracket with several citations stands or falls by its first one: "[app/legacy.py:L1,
  // nope.py:L2]" shrinks to its first part, while "[nope.py:L1, app/legacy.py:L2]" goes entirely
  // although its second part names a real line. Backslash paths are accepted and left as written.
  const std::vector<std::pair<std::string, std::string>> scrub{
      {"a [app/legacy.py:L1-L3] b", "a [app/legacy.py:L1-L3] b"},
      {"[app\\legacy.py:L2]", "[app\\legacy.py:L2]"},
      {"x [pkg.mod.Service.run:L1] y", "x y"},
      {"[see app/legacy.py:L10]", ""},
      {"[app/legacy.py:L1, nope.py:L2]", "[app/legacy.py:L1]"},
      {"[nope.py:L1, app/legacy.py:L2]", ""},
      {"at [10:30] or [1:2]", "at or"},
      // A citation taken out leaves no gap before what followed it, and no
      // clause that needed it.
      {"spread out [nope.py:L1-L9], and a helper lives in [ghost/missing_module.py:L1-L20].", "spread out."},
      {"[nope.py:L1] starts the line\n  [nope.py:L2] indented", "starts the line\n   indented"},
      // In code only what is plainly a citation is checked: the strict form
      // with its "L"; a slice or a time stays.
      {"`code [x.y:L1]` and ``a ` [10:30]`` stay", "`code` and ``a ` [10:30]`` stay"},
      {"`a` [nope.py:L1] `b`", "`a` `b`"},
      {"```\n[10:30]\n```\n[10:30]", "```\n[10:30]\n```\n"},
  };
  for (const auto& [in, out] : scrub) EXPECT_EQ(g->_scrub_inline_citations(in), out) << in;
  // What was taken out is counted.
  long long dropped = 0;
  g->_scrub_inline_citations("[nope.py:L1] [app/legacy.py:L1] [app/legacy.py:L5-L2] [a.b:L1, app/legacy.py:L2]",
                             &dropped);
  // One for nope.py, one for the reversed range L5-L2, and two for the last bracket, whose second
  // citation goes down with the first. The valid "[app/legacy.py:L1]" adds nothing.
  EXPECT_EQ(dropped, 4);

  // app/legacy.py has 7 lines.
  const std::string text =
      "[app/legacy.py:L2-L5] [app/legacy.py:2-5] [app/legacy.py:L5-L2] [app\\legacy.py:L7] "
      "[./app/legacy.py:L1] [nope.py:L1] [app/legacy.py:L99999999999999999999]";
  // One seed for each way a seed can go: the first repeats a citation of the text and is merged
  // into it, the second has no lines and gets 1 to 2, the third names a file that is not indexed,
  // and the last has no path. The latter two are dropped.
  const std::vector<Json> seeds{cite("app/legacy.py", 2, 5), Json{{"path", "shared/lookup.py"}}, cite("gone.py", 1, 1),
                                Json{{"line_start", 3}}};
  // Records from the text come first, in order of appearance, then those from the seeds. "2-5"
  // without the L is the same record as "L2-L5" and is not repeated, a backslash path is stored
  // with forward slashes, and "./app/legacy.py" keeps its prefix and so counts as a path of its
  // own. The 20-digit line number is dropped without an error.
  EXPECT_EQ(Json(g->_validate_citations(text, seeds)),
            Json::array({cite("app/legacy.py", 2, 5), cite("app/legacy.py", 7, 7), cite("./app/legacy.py", 1, 1),
                         cite("shared/lookup.py", 1, 2)}));

  // Two records that share one file, to show that a file cited twice still gets the list topped
  // up.
  std::vector<Json> citations{cite("app/legacy.py", 1, 1), cite("app/legacy.py", 5, 6)};
  const std::vector<std::string> files{
      "app/legacy.py", "nope.py",          "shared/lookup.py",         "app\\services\\orders.py",
      "web/shapes.ts", "core/accounts.rs", "app/services/customers.py"};
  // Files are taken in list order, passing over app/legacy.py, which is cited already, and
  // nope.py, which is not indexed. Four are added, which makes six records over five distinct
  // paths, and the last candidate, app/services/customers.py, is not reached. The backslash path
  // is stored with forward slashes.
  g->_ensure_min_citations(citations, files);
  EXPECT_EQ(Json(citations), Json::array({cite("app/legacy.py", 1, 1), cite("app/legacy.py", 5, 6),
                                          cite("shared/lookup.py", 1, 2), cite("app/services/orders.py", 1, 10),
                                          cite("web/shapes.ts", 1, 25), cite("core/accounts.rs", 1, 12)}));
  // The generator was made before this change and still obeys it, so it reads the shop's settings
  // at the time of the call. Other tests change window sizes and fix limits in the same way. A
  // minimum of 0 adds nothing, even with candidates at hand.
  shop.wiki_.min_citations_per_page = Json(0);
  std::vector<Json> none;
  EXPECT_TRUE(g->_ensure_min_citations(none, files).empty());

  shop.repo().upsert_wiki_page("main", "stored-page", "Stored", WikiPageFields{});
  PagePlan plan = plan_of("p", "T", "module", "high", "");
  plan.related_pages = {"missing-page", "stored-page"};
  // Sources come out sorted by path and once each, so the two records of app/legacy.py give one
  // line, placed before shared/lookup.py although that was passed first. Four steps up lead from
  // the pages folder to the project root. "missing-page" has no stored row and gets no link.
  EXPECT_EQ(g->_append_sources(
                "# T\n\nbody\n\n\n",
                {cite("shared/lookup.py", 0, 0), cite("app/legacy.py", 1, 1), cite("app/legacy.py", 0, 0)}, plan),
            "# T\n\nbody\n\n## Sources\n\n- [app/legacy.py](../../../../app/legacy.py)\n"
            "- [shared/lookup.py](../../../../shared/lookup.py)\n\n## Related\n\n- [stored-page](./stored-page.md)\n");
  // With nothing cited and nothing related, neither heading is written, and the trailing blank
  // lines shrink to a single newline.
  EXPECT_EQ(g->_append_sources("# T\n\n", {}, plan_of("p", "T", "note", "low", "")), "# T\n");
}

TEST(WikiSynthCitations, LinesTheFileDoesNotHaveAreNoCitation) {
  WikiShop shop;  // app/legacy.py has 7 lines
  auto g = shop.generator();
  struct Case {
    std::string written;
    long long start, end;
    bool kept;
  };
  // Both ends have to lie within 1 to 7 and the start may not come after the end. A range that
  // only partly fits is not trimmed: L5-L8 is dropped as a whole, not turned into L5-L7.
  const std::vector<Case> cases{
      {"[app/legacy.py:L7]", 7, 7, true},     {"[app/legacy.py:L1-L7]", 1, 7, true},
      {"[app/legacy.py:L7-L1]", 7, 1, false}, {"[app/legacy.py:L8]", 8, 8, false},
      {"[app/legacy.py:L5-L8]", 5, 8, false}, {"[app/legacy.py:L99999-L100010]", 99999, 100010, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    // In the body, in the records of the page text, and as a grounding seed.
    // Taken out of the sentence that needed it, it leaves its file's path.
    EXPECT_EQ(g->_scrub_inline_citations("see " + c.written + "."),
              c.kept ? "see " + c.written + "." : "see `app/legacy.py`.");
    const Json record = cite("app/legacy.py", c.start, c.end);
    EXPECT_EQ(Json(g->_validate_citations(c.written, {})), c.kept ? Json::array({record}) : Json::array());
    EXPECT_EQ(Json(g->_validate_citations("", {record})), c.kept ? Json::array({record}) : Json::array());
  }
  // A research note files no source whose lines its file does not have.
  const Json note = g->file_research_note("Where is legacy?", "In legacy.",
                                          {cite("app/legacy.py", 70, 80), cite("shared/lookup.py", 1, 2)}, "m");
  EXPECT_EQ(note["source_files"], Json::array({"shared/lookup.py"}));
}

// Citations are checked wherever they stand on a page: prose, inline code,
// fenced code, table rows, headings, list items. One taken out never leaves
// a broken sentence behind: a sentence that needed it keeps the file's path
// when only the lines were wrong, and loses the clause when the file is not
// there.
TEST(WikiSynthCitations, CitationsAreCheckedWhereverTheyStand) {
  WikiShop shop;  // app/legacy.py has 7 lines; ghost/gone.py is not indexed
  auto g = shop.generator();
  struct Case {
    std::string where;
    std::string in;
    std::string out;
    long long dropped;
  };
  // What remains depends on whether the sentence can stand alone. "Orders are placed `[...]`."
  // just loses the citation, while "A helper is `[...]`." needs an object and keeps the path,
  // because the file exists and only the lines were wrong. With no such file the clause goes,
  // joining words and brackets included. A clause that now opens the sentence gets a capital, a
  // table cell left without content gets a dash, and a slice such as rows[1:2] is not taken for a
  // citation.
  const std::vector<Case> cases{
      {"inline code, past the end", "A helper is `[app/legacy.py:L99999-L100010]`.", "A helper is `app/legacy.py`.", 1},
      {"inline code, beside the claim", "Orders are placed `[app/legacy.py:L99999-L100010]`.", "Orders are placed.", 1},
      {"inline code, holding", "Orders `[app/legacy.py:L1-L3]` here.", "Orders `[app/legacy.py:L1-L3]` here.", 0},
      {"inline code, no such file", "Orders are placed. A helper lives in `[ghost/gone.py:L1-L2]`.",
       "Orders are placed.", 1},
      {"inline code with more in it", "Call `load() [app/legacy.py:L99999]` first.", "Call `load()` first.", 1},
      {"inline code, a slice", "Take `rows[1:2]` only.", "Take `rows[1:2]` only.", 0},
      {"fenced code", "```\nx = a[1:2]  # [app/legacy.py:L99999]\n```", "```\nx = a[1:2]\n```", 1},
      {"fenced code, holding", "```\n# [app/legacy.py:L2]\n```", "```\n# [app/legacy.py:L2]\n```", 0},
      {"table cell", "| Orders | [app/legacy.py:L99999] |", "| Orders | |", 1},
      {"table cell that needed it", "| Orders | lives in [ghost/gone.py:L1] |", "| Orders | \u2014 |", 1},
      {"heading", "## Storage [app/legacy.py:L99999]", "## Storage", 1},
      {"heading that needed it", "## Storage in [ghost/gone.py:L1]", "## Storage", 1},
      {"list item that needed it", "- Orders [app/legacy.py:L1].\n- Lives in [ghost/gone.py:L1].\n- Done.",
       "- Orders [app/legacy.py:L1].\n- Done.", 1},
      {"a second citation joined on", "Defined in [app/legacy.py:L1] and [ghost/gone.py:L2].",
       "Defined in [app/legacy.py:L1].", 1},
      {"a clause after a comma", "Orders are placed here, and the helper lives in [ghost/gone.py:L3].",
       "Orders are placed here.", 1},
      {"a clause before a comma", "The helper lives in [ghost/gone.py:L3], and orders are placed here.",
       "And orders are placed here.", 1},
      {"in brackets", "The parser (see [ghost/gone.py:L1]) reads.", "The parser reads.", 1},
      {"a sentence between two", "First. It lives in [ghost/gone.py:L1]. Last.", "First. Last.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    long long dropped = 0;
    EXPECT_EQ(g->_scrub_inline_citations(c.in, &dropped), c.out);
    // A citation that was replaced by its bare path counts as dropped too, not only one that
    // vanished without trace.
    EXPECT_EQ(dropped, c.dropped);
  }
}

TEST(WikiSynthCitations, ACutNeverEndsInsideACitation) {
  // The positions matter for the caps below: "the filters " takes 12 characters and the citation
  // 38, so it spans characters 13 to 50. Changing this text means working the caps out again.
  const std::string cited = "the filters [template/defaultfilters.py:L221-L229] and more";
  struct Case {
    size_t cap;
    std::string summary;
  };
  // The cut falls before, inside and after the citation.
  const std::vector<Case> cases{
      {11, "the filters"},
      {16, "the filters"},
      {47, "the filters"},  // "[template/defaultfilters.py:L221-L2" would read as lines 221 to 2
      {50, "the filters [template/defaultfilters.py:L221-L229]"},
      {200, cited},
  };
  // The title line is skipped and the cap applies to the paragraph alone. A cap of 16 would leave
  // "the filters [tem", so the cut moves back to before the bracket and its blank. A cap of 50
  // takes in the closing bracket, and the citation stays whole.
  for (const Case& c : cases) EXPECT_EQ(_first_paragraph("# T\n\n" + cited + "\n", c.cap), c.summary) << c.cap;
  // Only an open bracket at the end of the text is cut, along with the blank before it. The closed
  // citation earlier in the text is left alone.
  EXPECT_EQ(_drop_cut_citation("x [a.py:L2] y [b.py:L22-"), "x [a.py:L2] y");
  EXPECT_EQ(_drop_cut_citation("x [a.py:L2] y"), "x [a.py:L2] y");
  EXPECT_EQ(_drop_cut_citation("a list [of items"), "a list [of items") << "prose with blanks is no citation";
}

TEST(WikiSynthChunks, SectionsWindowsAndEmbeddedRecords) {
  WikiShop shop;
  auto g = shop.generator();
  using Sections = std::vector<std::pair<std::string, std::string>>;
  // A line that starts with "#" opens a section unless it stands inside a code fence, so "# not"
  // stays in section A. No blank is needed after the sign, which is why "#!shebang" opens a
  // section named "!shebang". The heading line stays part of the section's text.
  EXPECT_EQ(g->_split_sections("# Title\nintro\n## A\nword\n```\n# not\n```\n#!shebang"),
            (Sections{{"Title", "# Title\nintro"}, {"A", "## A\nword\n```\n# not\n```"}, {"!shebang", "#!shebang"}}));
  // Blank lines before the first heading form a nameless, empty section of their own. The chunk
  // step further down yields no chunk for such a section.
  EXPECT_EQ(g->_split_sections("\n\n# T\nx"), (Sections{{"", ""}, {"T", "# T\nx"}}));
  EXPECT_EQ(g->_split_sections("plain\ntext"), (Sections{{"", "plain\ntext"}}));
  EXPECT_TRUE(g->_split_sections("").empty());

  // The words are numbered, so the first word of a window shows directly where that window starts.
  auto words = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("w" + std::to_string(i));
    return kit::join(out, " ");
  };
  struct Case {
    int words, chunk_words, overlap;
    std::vector<std::pair<int, size_t>> windows;  // (first word, word count)
  };
  // The step is size minus overlap, and a new window opens as long as its start is below the word
  // count. For 600 words the step is 350 - 100 = 250, giving starts at 0, 250 and 500. The second
  // window already reaches the last word, yet the third still comes with the final 100. In the
  // 60-word case the size is raised to 50 and the overlap capped at 25, so the starts are 0, 25
  // and 50.
  const std::vector<Case> cases{
      {351, 350, 100, {{0, 350}, {250, 101}}},
      {600, 350, 100, {{0, 350}, {250, 350}, {500, 100}}},
      {60, 10, 100, {{0, 50}, {25, 35}, {50, 10}}},        // a size below 50 counts as 50
      {400, 350, 500, {{0, 350}, {175, 225}, {350, 50}}},  // overlap capped at half the size
      {120, 50, -20, {{0, 50}, {50, 50}, {100, 20}}},      // a negative overlap counts as none
  };
  for (const Case& c : cases) {
    shop.wiki_.chunk_words = Json(c.chunk_words);
    shop.wiki_.chunk_overlap = Json(c.overlap);
    const std::vector<std::string> windows = g->_window(words(c.words));
    ASSERT_EQ(windows.size(), c.windows.size()) << c.words;
    for (size_t i = 0; i < windows.size(); ++i) {
      const std::vector<std::string> got = kit::split_ws(windows[i]);
      EXPECT_EQ(got.front(), "w" + std::to_string(c.windows[i].first));
      EXPECT_EQ(got.size(), c.windows[i].second);
    }
  }
  shop.wiki_.chunk_words = Json(350);
  shop.wiki_.chunk_overlap = Json(100);
  // 2 words and 348 more make exactly 350, the full window size. Text that fits is handed back as
  // written, with its line breaks, so this is the edge where no splitting happens yet.
  const std::string exact = "line one\n\n" + words(348);
  EXPECT_EQ(g->_window(exact), std::vector<std::string>{exact});

  const std::vector<Json> citations{cite("app/legacy.py", 1, 2), cite("shared/lookup.py", 0, 0),
                                    cite("app/legacy.py", 0, 0)};
  const std::vector<Json> chunks =
      g->_chunk_and_embed("\n\n# Page\n\nAbout app/legacy.py.\n\n## Other\n\nNothing cited.\n", citations);
  // Two chunks, not three: the blank lines before "# Page" give none.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0]["heading"], "Page");
  EXPECT_EQ(chunks[0]["content"], "# Page\n\nAbout app/legacy.py.");
  // The text of this chunk names app/legacy.py, so it gets that file's two records, in page order,
  // and not the one for shared/lookup.py.
  EXPECT_EQ(chunks[0]["citations"], Json::array({cite("app/legacy.py", 1, 2), cite("app/legacy.py", 0, 0)}));
  // The chunk has 4 words and 28 characters, so 7 matches a quarter of the characters and not a
  // word count.
  EXPECT_EQ(chunks[0]["token_count"], 7);
  // A chunk that names none of the cited files gets the whole list of the page, so it is not left
  // without a source.
  EXPECT_EQ(chunks[1]["citations"], Json(citations));
  // Walks the object instead of looking keys up, because the order in which the keys are written
  // is part of what is checked.
  std::vector<std::string> keys;
  for (auto it = chunks[1].begin(); it != chunks[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"heading", "content", "citations", "token_count", "embedding"}));
  EXPECT_EQ(chunks[1]["embedding"].size(), 32u);
  EXPECT_TRUE(g->_chunk_and_embed("\n \n", citations).empty());
}

// ---- the page build with a chat model ---------------------------------------------------

const char* const kAppReply = R"(## Overview

Orders are placed by `place_order` [app/services/orders.py:L4-L6] and cancelled by `cancel_order` [app/services/orders.py:4-6].
Lookups go through [pkg.mod.lookup:L1] and [app/services/customers.py:L1, app/legacy.py:L2].
A missing file [app/nowhere.py:L3] is dropped.

## Configuration

The retry limit of `OrderQueue` is not in the provided context.

## Internals

<<NEED: app/services/payments.py>>

## Data flow

```mermaid
graph TD
  A-->B
```

![chart](https://example.com/x.png)
)";

// What the clean-up has to make of the reply above; change the two together. The configuration
// section held only a hedge, the internals only a marker and the data flow only a diagram and a
// remote image, so those three go with their headings. The bracket with two citations keeps its
// first, and the looser "[app/services/orders.py:4-6]" stays as written.
const char* const kAppBody = R"(## Overview

Orders are placed by `place_order` [app/services/orders.py:L4-L6] and cancelled by `cancel_order` [app/services/orders.py:4-6].
Lookups go through and [app/services/customers.py:L1].
A missing file is dropped.
)";

// Bare diagram source without a fence and without a final newline. The page test scripts it inside
// a fence and expects exactly this text in the cache, so the fence has to come off on the way.
const char* const kSequence =
    "sequenceDiagram\n    participant orders\n    participant customers\n    orders->>customers: find_customer\n"
    "    customers-->>orders: customer\n    orders->>customers: lookup";

// A function and not a shared constant, so that each build can start from a plan no earlier build
// has handled. "module-gone" is stored by no test here, so a link to it on a page would be wrong.
PagePlan app_plan() {
  PagePlan plan = plan_of("module-app", "Module: app", "module", "high", "The code under app/.");
  plan.source_files = {"app/legacy.py", "app/services/customers.py", "app/services/orders.py"};
  plan.related_pages = {"module-shared", "module-gone"};
  return plan;
}

TEST(WikiSynthPage, ChatWrittenPageIsCleanedCitedStoredAndReused) {
  SynthRig rig;
  rig.script_page("Module: app", kAppReply);
  rig.script_sequence("```mermaid\n" + std::string(kSequence) + "\n```");
  // Has to be stored before the build, because related links are written only for pages that have
  // a row by then.
  rig.shop.repo().upsert_wiki_page("main", "module-shared", "Shared", WikiPageFields{});
  auto g = rig.generator();

  PagePlan plan = app_plan();
  const WikiGenerator::PageOutcome first = g->_build_page(plan, true);
  EXPECT_EQ(first.status, "built");
  // 100 for the page request and 7 for the sequence diagram make 107; the output side is 20 + 3 =
  // 23. The rig's odd amounts show which request went missing if a sum is off.
  EXPECT_EQ(first.tokens_in, SynthRig::kPageIn + SynthRig::kSequenceIn);
  EXPECT_EQ(first.tokens_out, SynthRig::kPageOut + SynthRig::kSequenceOut);
  ASSERT_EQ(rig.requests(), 2u);
  const std::string prompt = rig.page_prompts().at(0);
  EXPECT_NE(prompt.find("Write the wiki page titled 'Module: app'"), std::string::npos);
  // There is no earlier version of the page yet, so the prompt asks for a new page and not for a
  // revision.
  EXPECT_EQ(prompt.find("REVISE"), std::string::npos);

  const Json row = *rig.shop.repo().get_wiki_page("main", "module-app");
  const std::string text = slurp(rig.shop.wiki_dir() / "pages" / "module-app.md");
  // The hash covers the published file as a whole, with title, diagrams and sources, and not just
  // the prose.
  EXPECT_EQ(row["content_hash"], _text_hash(text));
  EXPECT_EQ(row["model"], rig.shop.generation_.model.value());
  EXPECT_EQ(row["rel_path"], "pages/module-app.md");
  // The cache keeps only the cleaned prose. Title, description, diagrams and source list are put
  // around it again at publishing, so storing the finished page here would double them on reuse.
  EXPECT_EQ(row["build_cache"]["prose"], kAppBody);
  // Only the last entry is compared, since the diagram written by the model comes after whatever
  // other diagrams the page has.
  EXPECT_EQ(row["build_cache"]["diagrams"].back(), Json::array({"Sequence Diagram", kSequence}));
  EXPECT_EQ(row["build_cache"]["grounding_hash"].get<std::string>().size(), 64u);
  // Both gaps are remembered in text order, one from a hedge and one from a marker, although the
  // page no longer shows either. The correction pass picks its pages from this map.
  EXPECT_EQ(g->page_needs_["module-app"], (std::vector<std::string>{"OrderQueue", "app/services/payments.py"}));

  // The page: title, description, the cleaned body; the model's own
  // diagram, image, gaps and empty sections gone; the sequence diagram
  // last; Sources list each cited file once; Related only stored pages.
  EXPECT_TRUE(text.starts_with("# Module: app\n\n> The code under app/.\n\n" + std::string(kAppBody) + "\n"));
  EXPECT_NE(text.find("\n## Sequence Diagram\n\n```mermaid\n" + std::string(kSequence) + "\n```\n\n## Sources\n\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\n\n## Related\n\n- [module-shared](./module-shared.md)\n"));
  for (const char* gone : {"NEED", "OrderQueue", "graph TD", "example.com", "## Configuration", "nowhere"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;

  // The page's own citations come first, as written; then seeds and the top-up.
  const Json citations = row["citations"];
  ASSERT_GE(citations.size(), 2u);
  EXPECT_EQ(citations[0], cite("app/services/orders.py", 4, 6));
  EXPECT_EQ(citations[1], cite("app/services/customers.py", 1, 1));
  // A set gives each path once and in sorted order, which is the order the Sources list is
  // expected to have.
  std::set<std::string> paths;
  for (const Json& c : citations) paths.insert(c["path"].get<std::string>());
  std::string sources = "## Sources\n\n";
  for (const std::string& path : paths) sources += "- [" + path + "](../../../../" + path + ")\n";
  EXPECT_NE(text.find(sources), std::string::npos);
  // Kept counts the final records of the page, with seeds and top-up included, and not only the
  // citations the model wrote.
  EXPECT_EQ(g->citations_kept_, static_cast<long long>(citations.size()));
  // Dropped: the dotted name, the second citation of a bracket, the missing file.
  EXPECT_EQ(g->citations_dropped_, 3);
  EXPECT_TRUE(g->page_digests_.contains("module-app"));
  EXPECT_EQ(rig.shop.repo().wiki_chunk_dimension("main"), 32);

  // Nothing changed since: the stored prose and diagrams are published again
  // without a chat call and the page reports itself unchanged.
  g->existing_["module-app"] = row;
  PagePlan again = app_plan();
  const WikiGenerator::PageOutcome second = g->_build_page(again, true);
  EXPECT_EQ(second.status, "unchanged");
  EXPECT_EQ(second.tokens_in, 0);
  EXPECT_EQ(rig.requests(), 2u);
  EXPECT_EQ(slurp(rig.shop.wiki_dir() / "pages" / "module-app.md"), text);
  // The first build left two gaps here. Reuse has to clear them, or the correction pass would go
  // on treating the page as lacking something.
  EXPECT_TRUE(g->page_needs_["module-app"].empty());
}

TEST(WikiSynthPage, ModeFollowsCacheForceCorrectionAndAllowList) {
  SynthRig rig;
  rig.script_page("Module: app", kAppReply);
  // This reply is not a diagram. The stored row therefore serves as a plain base for the cases,
  // and a case that needs a model diagram in the cache puts one in itself.
  rig.script_sequence("no diagram today");
  auto g = rig.generator();
  PagePlan plan = app_plan();
  g->_build_page(plan, true);
  const Json stored = *rig.shop.repo().get_wiki_page("main", "module-app");

  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    bool force = false;
    bool correcting = false;
    bool revise = false;
  };
  // Each case has to lead to one more page request; what differs is the kind of prompt. The first
  // three spoil the cache but leave the earlier prose usable, so the model is asked to revise it.
  // A forced pass and a correction ask for a fresh page on purpose, and blank prose leaves nothing
  // to revise. The hash "0" cannot match, since a real one has 64 characters.
  const std::vector<Case> cases{
      {"cached diagrams missing", [](Json& row) { row["build_cache"].erase("diagrams"); }, false, false, true},
      {"cached model diagram outside the allow-list",
       [](Json& row) {
         // A sequence diagram with a click line that runs script. The diagram is not merely left
         // out: the cache as a whole counts as unusable and the page is written again.
         row["build_cache"]["diagrams"] =
             Json::array({Json::array({"Sequence Diagram", "sequenceDiagram\n    click A href \"javascript:x\""})});
       },
       false, false, true},
      {"grounding changed", [](Json& row) { row["build_cache"]["grounding_hash"] = "0"; }, false, false, true},
      {"forced pass", [](Json&) {}, true, false, false},
      {"page under correction", [](Json&) {}, false, true, false},
      {"blank prior prose", [](Json& row) { row["build_cache"]["prose"] = " \n"; }, false, false, false},
  };
  for (const Case& c : cases) {
    Json row = stored;
    c.change(row);
    // Replaces the whole map, so each case starts from the stored row with only its own change and
    // nothing carries over from the case before.
    g->existing_ = Json::object({{"module-app", row}});
    g->force_full_ = c.force;
    g->correction_symbols_.clear();
    // An empty list is enough: it is the presence of the page's key that marks it as under
    // correction, not the symbols under it.
    if (c.correcting) g->correction_symbols_["module-app"] = {};
    // Counts page prompts and not requests, because a build may also ask for a sequence diagram,
    // which would upset the sum.
    const size_t before = rig.page_prompts().size();
    PagePlan fresh = app_plan();
    EXPECT_EQ(g->_build_page(fresh, true).status, "built") << c.name;
    ASSERT_EQ(rig.page_prompts().size(), before + 1) << c.name;
    const std::string prompt = rig.page_prompts().back();
    EXPECT_EQ(prompt.find("REVISE the existing wiki page") != std::string::npos, c.revise) << c.name;
  }
}

TEST(WikiSynthPage, EmptyWrittenBodyIsRefusedAndStructuralPagesNeedNoModel) {
  SynthRig rig;
  // Nothing here survives cleaning: the only sentence is a hedge, and both headings are then
  // empty.
  rig.script_page("Module: app", "## Gaps\n\nThe retry policy is not in the provided context.\n\n## More\n");
  auto g = rig.generator();
  PagePlan plan = app_plan();
  try {
    g->_build_page(plan, true);
    FAIL() << "an empty body was published";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "LLM produced an empty body for page 'module-app' (no prose after sanitize/scrub); refusing to write a "
              "body-less stub");
  }
  // The refusal comes before anything is kept. There is no file, no row and no list of gaps, so a
  // failed build leaves no half-made page behind.
  EXPECT_FALSE(fs::exists(rig.shop.wiki_dir() / "pages" / "module-app.md"));
  EXPECT_FALSE(rig.shop.repo().get_wiki_page("main", "module-app"));
  EXPECT_FALSE(g->page_needs_.contains("module-app"));

  // Without a chat model: the structural body, model "structural", no call.
  auto structural = rig.generator(false);
  PagePlan same = app_plan();
  const auto outcome = structural->_build_page(same, false);
  EXPECT_EQ(outcome.status, "built");
  EXPECT_EQ(outcome.tokens_in + outcome.tokens_out, 0);
  const Json row = *rig.shop.repo().get_wiki_page("main", "module-app");
  EXPECT_EQ(row["model"], "structural");
  const std::string text = slurp(rig.shop.wiki_dir() / "pages" / "module-app.md");
  // The description shows up twice: once as the quote under the title, and once as the opening
  // paragraph of the structural body.
  EXPECT_TRUE(text.starts_with("# Module: app\n\n> The code under app/.\n\nThe code under app/.\n"));
  EXPECT_EQ(row["build_cache"]["prose"], WikiGenerator::_structural_body(same, "x"));
  // The single request is the refused page. After the refusal no sequence diagram was asked for,
  // and the structural build sent nothing.
  EXPECT_EQ(rig.requests(), 1u);
}

TEST(WikiSynthPage, StructuralBuildPublishesEveryPageAndAStructuralManifest) {
  WikiShop shop;
  const WikiBuildResult result = shop.build();
  ASSERT_EQ(result.pages_failed, 0) << (result.errors.empty() ? "" : result.errors[0]);
  const std::vector<Json> rows = shop.repo().get_wiki_pages("main");
  ASSERT_FALSE(rows.empty());
  for (const Json& row : rows) {
    const std::string text = slurp(shop.wiki_dir() / row["rel_path"].get<std::string>());
    // The stored description may be null, which counts as empty here, and the page then has no
    // quote line.
    const std::string description = row["description"].is_string() ? row["description"].get<std::string>() : "";
    std::string head = "# " + row["title"].get<std::string>() + "\n\n";
    if (!description.empty()) head += "> " + description + "\n\n";
    EXPECT_TRUE(text.starts_with(head)) << text;
    EXPECT_EQ(row["model"], "structural");
    EXPECT_EQ(text.find("## Key Symbols") != std::string::npos, !row["symbols"].empty()) << text;
    EXPECT_NE(text.find("_Auto-generated structural summary (no LLM configured)."), std::string::npos);
    EXPECT_EQ(text.find("<<NEED"), std::string::npos);
  }
  const Json manifest = Json::parse(slurp(shop.wiki_dir() / "manifest.json"));
  EXPECT_EQ(manifest["model"], "structural");
  EXPECT_EQ((*shop.repo().get_wiki_state("main"))["model"], "structural");
}

// ---- claim verification -----------------------------------------------------------------

TEST(WikiSynthClaims, IdentifiersScoresAndPageFiles) {
  WikiShop shop;
  auto g = shop.generator();
  // Only the last part of a dotted name counts, so three different paths ending in run give one
  // entry. File names are left out whatever the case of their ending, as are paths with a slash,
  // calls with brackets, text with blanks and the two-letter `id`. "pkg." has nothing after its
  // dot and yields the empty name.
  EXPECT_EQ(WikiGenerator::_candidate_identifiers(
                "`config.yaml` `Setup.PY` `README.MD` `pkg.mod.run` `a.run` `b.run` `id` `foo()` `two words` `pkg.` "
                "`a/b.c` `place_order` `place_order`"),
            (std::set<std::string>{"", "place_order", "run"}));
  // The score is the share of candidates that resolve to a known symbol, rounded to three places:
  // 2 of 3 gives 0.667. Text without a candidate scores 1.0, as there is nothing to refute. Names
  // are matched by case, so `Place_order` fails, and a dotted name is looked up by its last part.
  const std::vector<std::pair<std::string, double>> scores{
      {"", 1.0},
      {"`id` only", 1.0},
      {"`place_order` and `NoSuchThing`", 0.5},
      {"`place_order`, `cancel_order` and `Ghost`", 0.667},
      {"`Place_order`", 0.0},
      {"`app.services.orders.cancel_order`", 1.0},
  };
  for (const auto& [text, score] : scores) EXPECT_DOUBLE_EQ(g->_verify_page_claims(text), score) << text;
  EXPECT_EQ(g->_unresolved_identifiers("`place_order` `Ghost` `NoSuchThing`"),
            (std::set<std::string>{"Ghost", "NoSuchThing"}));
  // Misses are cached as well as hits, so an unknown name is present with the value false. The
  // lookup by at would throw if the name had not been stored.
  EXPECT_FALSE(g->symbol_resolve_cache_.at("Ghost"));
  EXPECT_TRUE(g->symbol_resolve_cache_.at("place_order"));

  spit(shop.wiki_dir() / "pages" / "good.md", "`place_order` `Ghost`");
  spit(shop.wiki_dir() / "pages" / "empty.md", "");
  // Placed at the project root, three levels above the wiki folder, so that the path with
  // "../../../" leads to a real file. Without it that case would pass merely because the file is
  // missing.
  spit(shop.root() / "outside.md", "`place_order`");
  const std::vector<Json> pages{
      {{"page_id", "good"}, {"rel_path", "pages/good.md"}},
      {{"page_id", "empty"}, {"rel_path", "pages/empty.md"}},
      {{"page_id", "missing"}, {"rel_path", "pages/no.md"}},
      {{"page_id", "dir"}, {"rel_path", ""}},
      {{"page_id", "escape"}, {"rel_path", "../../../outside.md"}},
  };
  // A page that cannot be read, is empty or lies outside the wiki folder is left out of the map
  // and not given a score, so it cannot pull the average up or down. In good.md one of two names
  // resolves, which gives 0.5.
  EXPECT_EQ(g->_verify_all_pages(pages), (std::map<std::string, double>{{"good", 0.5}}));
}

// ---- the correction pass ----------------------------------------------------------------

TEST(WikiSynthCorrection, GappedPagesAreRebuiltWithAvoidListsOnce) {
  SynthRig rig;
  rig.shop.wiki_.concurrency = Json(2);
  // Carries two different faults: GhostHelper is named but resolves to no symbol, and refund_order
  // is a declared gap. The rebuild has to deal with both, the first through the list of names to
  // avoid.
  rig.script_page("Alpha",
                  "## Overview\n\nThe `place_order` function [app/services/orders.py:L4-L6] calls "
                  "`GhostHelper`.\n\n## Refunds\n\n<<NEED: refund_order>>\n");
  rig.script_page("Beta", "## Overview\n\n`place_order` places orders [app/services/orders.py:L4-L6].\n");
  rig.script_page("Gamma",
                  "## Overview\n\n`cancel_order` cancels [app/services/orders.py:L9-L10]. Its retries are "
                  "not in the provided context.\n");
  auto g = rig.generator();
  std::vector<PagePlan> plans;
  for (const auto& [id, title] : std::vector<std::pair<std::string, std::string>>{
           {"module-a", "Alpha"}, {"module-b", "Beta"}, {"module-c", "Gamma"}}) {
    PagePlan plan = plan_of(id, title, "module", "medium", title + " page");
    plan.source_files = {"app/services/orders.py"};
    g->_build_page(plan, true);
    plans.push_back(plan);
  }
  // Gamma is stored but no longer planned: never flagged, though it hedges...
  // except that its hedge sentence was scrubbed, so give its file one back.
  plans.pop_back();
  spit(rig.shop.wiki_dir() / "pages" / "module-c.md", "It is not in the provided context.\n");
  ASSERT_EQ(g->page_needs_["module-a"], std::vector<std::string>{"refund_order"});

  // Replaces the earlier reply for the same title. The rebuilt page has neither fault, so it
  // should not be flagged on the next pass.
  rig.script_page("Alpha", "## Overview\n\nThe `place_order` function [app/services/orders.py:L4-L6].\n");
  const size_t before = rig.page_prompts().size();
  WikiBuildResult result;
  g->_enrich_correct_pages(plans, result);
  EXPECT_EQ(result.pages_corrected, 1);
  // Exactly one page request is paid for. A sequence diagram would have added 7 and 3, and a
  // rebuild of Beta or Gamma another 100 and 20.
  EXPECT_EQ(result.tokens_in, SynthRig::kPageIn);
  EXPECT_EQ(result.tokens_out, SynthRig::kPageOut);
  const std::vector<std::string> prompts = rig.page_prompts();
  ASSERT_EQ(prompts.size(), before + 1);
  const std::string& prompt = prompts.back();
  EXPECT_NE(prompt.find("Write the wiki page titled 'Alpha'"), std::string::npos);
  // The name that did not resolve is passed to the model as one to keep away from. It stands alone
  // in the list, up to the full stop and line end.
  EXPECT_NE(prompt.find("not reference them: GhostHelper.\n"), std::string::npos) << prompt;
  // These maps serve one pass only. An entry left behind would make the next build of that page
  // write it afresh even when its cache still fits.
  EXPECT_TRUE(g->correction_symbols_.empty());
  EXPECT_TRUE(g->correction_avoid_.empty());
  EXPECT_TRUE(g->page_needs_["module-a"].empty());
  EXPECT_TRUE(Json::parse(slurp(rig.shop.wiki_dir() / "digests.json")).contains("module-a"));

  // Nothing flagged any more; then a flagged page but no fixes allowed: no request at all.
  WikiBuildResult idle;
  g->_enrich_correct_pages(plans, idle);
  rig.shop.wiki_.enrich_max_fixes = Json(0);
  // Flags Beta by hand, so that the limit of 0 is the only thing that keeps the pass from sending
  // a request.
  g->page_needs_["module-b"] = {"x"};
  g->_enrich_correct_pages(plans, idle);
  EXPECT_EQ(idle.pages_corrected, 0);
  EXPECT_EQ(rig.page_prompts().size(), before + 1);
  // Beta has to be unflagged again, or the failing pass below would rebuild it successfully and
  // count one correction.
  g->page_needs_.erase("module-b");

  // A rebuild that fails is logged and not counted; the maps are still emptied.
  rig.script_page("Alpha", "Everything here is not in the provided context.");
  rig.shop.wiki_.enrich_max_fixes = Json(8);
  g->page_needs_["module-a"] = {"refund_order"};
  WikiBuildResult failing;
  g->_enrich_correct_pages(plans, failing);
  EXPECT_EQ(failing.pages_corrected, 0);
  // The failed rebuild did reach the chat service, but its tokens are not added, since the build
  // ends with an exception and hands back no outcome.
  EXPECT_EQ(failing.tokens_in, 0);
  EXPECT_TRUE(g->correction_symbols_.empty());
}

TEST(WikiSynthCorrection, CorrectionPromptShowsTheCodeOfWhatThePageLacked) {
  // A gap named by symbol and one named by file: the correction prompt shows
  // the resolved symbols where they live, with their code, once each.
  struct Case {
    std::string target;
    std::string heading;
    std::string code;
  };
  const std::vector<Case> cases{
      {"find_customer", "### app.services.customers.find_customer (function) \u2014 app/services/customers.py:L14",
       "def find_customer(name):\n    return lookup(name)"},
      {"app/services/customers.py",
       "### app.services.customers.CustomerService (class) \u2014 app/services/customers.py:L4",
       "class CustomerService:\n    \"\"\"Finds customers.\"\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    SynthRig rig;
    rig.script_page("Alpha",
                    "## Overview\n\nOrders go through `place_order` [app/services/orders.py:L4-L6].\n\n"
                    "## Customers\n\n<<NEED: " +
                        c.target + ">>\n");
    auto g = rig.generator();
    PagePlan plan = plan_of("module-a", "Alpha", "module", "medium", "Alpha page");
    plan.source_files = {"app/services/orders.py"};
    g->_build_page(plan, true);
    // The gap is kept word for word, so a file path stays a path and is resolved only when the
    // correction prompt is put together.
    ASSERT_EQ(g->page_needs_["module-a"], std::vector<std::string>{c.target});

    rig.script_page("Alpha", "## Overview\n\nOrders go through `place_order` [app/services/orders.py:L4-L6].\n");
    std::vector<PagePlan> plans{plan};
    WikiBuildResult result;
    g->_enrich_correct_pages(plans, result);
    ASSERT_EQ(result.pages_corrected, 1);
    const std::string prompt = rig.page_prompts().back();
    const size_t at = prompt.find(c.heading);
    ASSERT_NE(at, std::string::npos) << prompt;
    EXPECT_EQ(prompt.find(c.heading, at + 1), std::string::npos) << "shown twice";
    // The search starts at the heading, so the code has to follow it. The same lines earlier in
    // the prompt would not count.
    EXPECT_NE(prompt.find(c.code, at), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find(") \u2014 :L0"), std::string::npos) << "a symbol without its file";
  }
}

// ---- README and manifest ----------------------------------------------------------------

WikiPageFields fields(const std::string& importance, const std::optional<std::string>& section,
                      const std::string& rel_path, const std::string& description, Json citations) {
  // The hash and the model are fixed fillers. An empty section means the page has none of its own,
  // and such a page ends up in the general "Pages" group.
  WikiPageFields f;
  f.importance = importance;
  f.parent_section = section;
  f.rel_path = rel_path;
  f.description = description;
  f.citations = std::move(citations);
  f.content_hash = "h";
  f.model = "structural";
  return f;
}

TEST(WikiSynthPublish, ReadmeAndManifestDescribeEveryStoredPage) {
  WikiShop shop;
  Repository& repo = shop.repo();
  // The title holds what would break a Markdown table row: a pipe, square brackets and a line
  // break. The README has to escape the first two and turn the break into a blank.
  repo.upsert_wiki_page("main", "overview", "Over|view [x]\nnext",
                        fields("high", "Introduction", "pages/overview.md", "",
                               Json::array({cite("app/legacy.py", 1, 2), cite("shared/lookup.py", 0, 0)})));
  // The literal is split before "code" because a hex escape takes in as many hex digits as follow,
  // and c is one. In one piece the last byte would be read wrongly.
  repo.upsert_wiki_page("main", "module-a",
                        "\xc3\x9cn\xc3\xaf"
                        "code",
                        fields("medium", "Stored", "pages/module-a.md", "A|B\nC", Json::array()));
  repo.upsert_wiki_page("main", "note-q", "Note Q",
                        fields("low", "Research Notes", "notes/note-q.md", "A note", Json::array()));
  repo.upsert_wiki_page("main", "orphan", "Orphan", fields("low", std::nullopt, "pages/orphan.md", "", Json::array()));
  spit(shop.wiki_dir() / "index.md", "legacy");

  auto g = shop.generator();
  std::vector<PagePlan> plans{plan_of("overview", "O", "project", "high", ""),
                              plan_of("module-a", "A", "module", "medium", "")};
  // The plan's section wins over the stored one: module-a is listed under "Components" although
  // its row says "Stored". The overview plan has no section, so that page goes to "Pages" despite
  // "Introduction" in its row. The unplanned note is still listed under "Research Notes".
  plans[1].parent_section = "Components";
  WikiBuildResult result;
  result.git_commit = "abc";
  result.tokens_in = 3;
  result.tokens_out = 4;
  result.lint = Json{{"findings", 2}};
  g->_write_index_and_manifest(plans, result);

  const std::string title = shop.root().filename().string();
  // Two citations over four pages give the 0.5, and no covered files were set on the result, hence
  // 0%. Titles come from the stored rows and not from the plans, whose titles are just "O" and
  // "A". The non-ASCII title stays as plain UTF-8 here, while the manifest escapes it.
  EXPECT_EQ(
      slurp(shop.wiki_dir() / "README.md"),
      "# " + title +
          " \u2014 Zevo-Dezu\n\n"
          "> Auto-generated for branch `main`. Quality score: **6/100** (0% file coverage, 0.5 citations/page).\n\n"
          "## Quick Navigation\n\n"
          "- [Pages](#pages)\n- [Components](#components)\n- [Research Notes](#research-notes)\n\n"
          "## Pages\n\n| Page | What it covers |\n|---|---|\n"
          "| [Over\\|view \\[x\\] next](pages/overview.md) |  |\n"
          "| [Orphan](pages/orphan.md) |  |\n\n"
          "## Components\n\n| Page | What it covers |\n|---|---|\n"
          "| [\xc3\x9cn\xc3\xaf"
          "code](pages/module-a.md) | A\\|B C |\n\n"
          "## Research Notes\n\n| Page | What it covers |\n|---|---|\n"
          "| [Note Q](notes/note-q.md) | A note |\n");
  EXPECT_FALSE(fs::exists(shop.wiki_dir() / "index.md"));

  const std::string text = slurp(g->manifest_path_);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_NE(text.find("\"title\": \"\\u00dcn\\u00efcode\""), std::string::npos) << text;
  // The cast is needed where char is signed: a byte of 0x80 or more would be negative there and
  // pass as below 0x80.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  const Json manifest = Json::parse(text);
  std::vector<std::string> keys;
  for (auto it = manifest.begin(); it != manifest.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "branch", "title", "description", "view", "generated_at",
                                            "model", "embedding_backend", "git_commit", "sections", "stats", "pages"}));
  EXPECT_EQ(manifest["schema_version"], 1);
  EXPECT_EQ(manifest["description"], "Auto-generated zevo-dezu wiki for " + title);
  EXPECT_EQ(manifest["view"], "comprehensive");
  EXPECT_EQ(manifest["model"], "structural");
  EXPECT_EQ(manifest["embedding_backend"], shop.embedding_.backend_name());
  EXPECT_EQ(manifest["git_commit"], "abc");
  EXPECT_EQ(manifest["sections"], Json::parse(R"([
    {"id": "pages", "title": "Pages", "pages": ["overview", "orphan"]},
    {"id": "components", "title": "Components", "pages": ["module-a"]},
    {"id": "research-notes", "title": "Research Notes", "pages": ["note-q"]}])"));
  // Compared as text and not as values, so that the order of the keys and the form 0.0 count too.
  // As numbers, 0 and 0.0 would be equal.
  EXPECT_EQ(manifest["stats"].dump(), Json::parse(R"({"pages": 4, "files_covered": 0, "tokens_in": 3, "tokens_out": 4,
              "quality": {"score": 6, "coverage": 0.0, "avg_citations_per_page": 0.5, "pages_with_citations": 1,
                          "business_context": false},
              "lint": {"findings": 2}})")
                                          .dump());
  EXPECT_NE(text.find("\"coverage\": 0.0,"), std::string::npos);
  const Json& first = manifest["pages"][0];
  keys.clear();
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "description", "importance", "level", "path",
                                            "parent_section", "source_files", "related_pages", "symbols", "citations",
                                            "content_hash", "generated_at", "model", "status"}));
  EXPECT_EQ(first["parent_section"], "Introduction");  // the row's own, not the listed section
  EXPECT_EQ(first["citations"], Json::array({cite("app/legacy.py", 1, 2), cite("shared/lookup.py", 0, 0)}));

  // An index.md that cannot be removed stays, without an error; a rerun
  // differs only in the time of writing.
  fs::create_directories(shop.wiki_dir() / "index.md");
  g->_write_index_and_manifest(plans, result);
  EXPECT_TRUE(fs::is_directory(shop.wiki_dir() / "index.md"));
  Json rerun = Json::parse(slurp(g->manifest_path_));
  rerun["generated_at"] = manifest["generated_at"];
  EXPECT_EQ(rerun, manifest);
}

TEST(WikiSynthPublish, QualityScoreWeightsAndVerificationAverage) {
  WikiShop shop;
  auto g = shop.generator();
  // The shop needs at least one production file, or the cases with full coverage and those with
  // none would be the same.
  const long long production = static_cast<long long>(g->_production_paths().size());
  ASSERT_GT(production, 0);
  // Five citations on a page are enough for the full citation share of the score, as the first
  // case below shows.
  const Json cited{{"citations", Json::array({cite("a.py", 1, 1), cite("b.py", 1, 1), cite("c.py", 1, 1),
                                              cite("d.py", 1, 1), cite("e.py", 1, 1)})}};
  struct Case {
    std::vector<Json> pages;
    long long files_covered;
    bool business;
    long long score;
  };
  // The cases isolate three parts: full coverage is worth 45 points, well cited pages 45 and a
  // business context 10. Dropping the context takes 100 to 90, dropping coverage as well leaves
  // 45, and no pages with coverage and context gives 45 + 10 = 55. Ten times the coverage earns no
  // more than full coverage.
  const std::vector<Case> cases{
      {{cited, cited}, production, true, 100},
      {{cited, cited}, production, false, 90},
      {{cited, cited}, 0, false, 45},
      {{cited, cited}, production * 10, false, 90},  // coverage caps at 1
      {{}, production, true, 55},
      {{}, 0, false, 0},
  };
  for (const Case& c : cases) {
    if (c.business) {
      g->business_context_ = Json{{"project_name", "Shop"}};
    } else {
      // The same generator serves each case, so the context from an earlier one has to be cleared.
      g->business_context_.reset();
    }
    WikiBuildResult result;
    result.files_covered = c.files_covered;
    const Json quality = g->_quality_score(c.pages, result, {});
    EXPECT_EQ(quality["score"], c.score) << c.files_covered << " " << c.business;
    // Without verified pages the key is left out altogether, so that a reader cannot mistake "not
    // checked" for an average of 0.
    EXPECT_FALSE(quality.contains("avg_verification"));
  }
  const Json quality = g->_quality_score({cited}, WikiBuildResult{}, {{"a", 0.5}, {"b", 1.0}, {"c", 0.667}});
  // (0.5 + 1.0 + 0.667) / 3 is 0.7223, rounded to three places.
  EXPECT_DOUBLE_EQ(quality["avg_verification"].get<double>(), 0.722);
}

TEST(WikiSynthPublish, AgentSaveRecordsTheSameModeInStateAndManifest) {
  WikiShop shop;
  // The page saved below cites a single place, so the minimum is lowered to match it.
  shop.wiki_.min_citations_per_page = Json(1);
  auto g = shop.generator();
  const Json saved = g->save_agent_page("overview", "# Overview\n\nSee [app/legacy.py:L1-L2].\n");
  // A refused save is reported by an "error" key in the answer, so this has to be checked before
  // the manifest is read.
  ASSERT_FALSE(saved.contains("error")) << saved.dump();
  const Json manifest = Json::parse(slurp(shop.wiki_dir() / "manifest.json"));
  EXPECT_EQ(manifest["model"], "agent-session");
  EXPECT_EQ((*shop.repo().get_wiki_state("main"))["model"], "agent-session");
}

}  // namespace
}  // namespace zn::testing
