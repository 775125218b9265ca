// The plan of record: pinning fresh plans against stored pages, the plan
// audit log and the drift warning.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kit/log.hpp"
#include "kit/regex.hpp"
#include "utils/temp_dir.hpp"
#include "workers/pageplot.hpp"
#include "workers/wikiwright/pageplot_fixture.hpp"

namespace zn {
namespace {

using testing::by_id;
using testing::ids_of;
using testing::plan;
using testing::row;
using testing::TempDir;
using testing::texts_of;
using Strings = std::vector<std::string>;

// Builds the third argument of pin_plan: the source files that still exist. A stored path left out
// of this set counts as gone, so each test must name here every file it wants kept.
std::set<std::string> live(const Strings& paths) { return {paths.begin(), paths.end()}; }

// ---- first build and hysteresis ----------------------------------------------------------

TEST(PinPlan, FirstBuildReturnsTheFreshPlanAndAddsOnlyPassThroughPages) {
  // module-a has two files, yet the amendments expected below name only the project and the guide
  // page. With nothing stored, a module page enters the plan silently; the same two-file page does
  // get an add entry once other pages are stored.
  const std::vector<PagePlan> fresh = {plan("overview", {}, "project"), plan("module-a", {"a/1.py", "a/2.py"}),
                                       plan("getting-started", {}, "guide")};
  const auto result = pin_plan(fresh, kit::Json::object(), live({"a/1.py", "a/2.py"}));
  EXPECT_EQ(result.plans, fresh);
  EXPECT_EQ(texts_of(result.amendments),
            (Strings{"add overview: new project page", "add getting-started: new guide page"}));
  // Comparing the dumped text also fixes the member order: action, page_id and reason first, then
  // extra members such as level.
  EXPECT_EQ(result.amendments[0].dump(),
            R"({"action":"add","page_id":"overview","reason":"new project page","level":"project"})");
  EXPECT_TRUE(result.remap.empty());
}

TEST(PinPlan, AStoredModulePageKeepsItsIdentityWhateverTodaysPlannerDraws) {
  // The stored row lists 2.py before 1.py and still names a file that is not live. The kept page
  // must come out sorted and without that file, and take its id and title from the row rather than
  // from the fresh module-x.
  const auto existing = by_id({row("module-a", {"src/a/2.py", "src/a/1.py", "src/gone.py"}, "module", {}, "A")});
  const auto result =
      pin_plan({plan("module-x", {"src/a/1.py", "src/a/2.py"})}, existing, live({"src/a/1.py", "src/a/2.py"}));
  ASSERT_EQ(ids_of(result.plans), Strings{"module-a"});
  EXPECT_TRUE(result.amendments.empty());
  const PagePlan& kept = result.plans[0];
  EXPECT_EQ(kept.title, "A");
  EXPECT_EQ(kept.level, "module");
  EXPECT_EQ(kept.importance, "medium");
  // The text is rebuilt from the stored title and the number of live files: three are stored, one
  // is gone, so it says 2. The topic likewise joins the title, fixed words and the base names of
  // the live files.
  EXPECT_EQ(kept.description, "The A page (2 files).");
  EXPECT_EQ(kept.topic, "A responsibilities key classes functions 1.py 2.py");
  EXPECT_EQ(kept.source_files, (Strings{"src/a/1.py", "src/a/2.py"}));
  EXPECT_EQ(kept.parent_section, "Components");
  EXPECT_FALSE(kept.catch_all);
}

TEST(PinPlan, APageWhoseSourcesAllVanishedRetiresUnlessAFreshPageHasItsId) {
  // The only stored source is missing from both live sets below, so the outcome turns on whether a
  // fresh page uses the id module-a.
  const auto existing = by_id({row("module-a", {"gone.py"})});
  const auto retired = pin_plan({plan("module-b", {"b/1.py", "b/2.py"})}, existing, live({"b/1.py", "b/2.py"}));
  EXPECT_EQ(ids_of(retired.plans), Strings{"module-b"});
  EXPECT_EQ(texts_of(retired.amendments),
            (Strings{"retire module-a: all source files gone", "add module-b: new subsystem (2 files)"}));

  // When the fresh plan reuses the id, the fresh page is taken as it is, description included, and
  // neither a retire nor an add is recorded.
  const auto kept = pin_plan({plan("module-a", {"b/1.py", "b/2.py"})}, existing, live({"b/1.py", "b/2.py"}));
  ASSERT_EQ(ids_of(kept.plans), Strings{"module-a"});
  EXPECT_EQ(kept.plans[0].description, "fresh module-a");
  EXPECT_TRUE(kept.amendments.empty());
}

TEST(PinPlan, OneNewFileGoesToTheCatchAllAndTwoMakeANewPage) {
  const auto existing = by_id({row("module-a", {"a/1.py", "a/2.py"})});
  // Files already owned by a stored page are taken out before counting. module-c brings one new
  // file, too few for a page, so it goes to the catch-all. module-d lists three, but a/1.py
  // belongs to module-a, which leaves two and earns a page.
  const auto result = pin_plan({plan("module-c", {"src/c/one.py"}), plan("module-d", {"d/1.py", "d/2.py", "a/1.py"})},
                               existing, live({"a/1.py", "a/2.py", "src/c/one.py", "d/1.py", "d/2.py"}));
  EXPECT_EQ(ids_of(result.plans), (Strings{"module-a", "module-d", "module-additional"}));
  // The catch-all page appears in the plan without an amendment of its own.
  EXPECT_EQ(texts_of(result.amendments), Strings{"add module-d: new subsystem (2 files)"});
  EXPECT_EQ(result.plans[1].source_files, (Strings{"d/1.py", "d/2.py"}));  // only its new files
  const PagePlan& catch_all = result.plans[2];
  EXPECT_EQ(catch_all.title, "Additional Modules");
  EXPECT_EQ(catch_all.importance, "low");
  EXPECT_EQ(catch_all.description, "Remaining modules and files (1 files).");
  EXPECT_EQ(catch_all.topic, "additional modules utilities helpers one.py");
  EXPECT_EQ(catch_all.source_files, Strings{"src/c/one.py"});
  EXPECT_TRUE(catch_all.catch_all);
}

// ---- decomposed modules ------------------------------------------------------------------

std::vector<kit::Json> stored_family() {
  // A decomposed module: the parent has no files and names its children through related_pages,
  // while the children hold the sources. Tests that change a row rely on this order: index 0 is
  // the parent, 1 and 2 the children.
  return {row("module-big", {}, "module", {"module-big-1", "module-big-2"}), row("module-big-1", {"f1", "f2"}),
          row("module-big-2", {"f3", "f4"})};
}

TEST(PinPlan, ARechunkedModuleRetiresItsSupersededChildren) {
  // The fresh plan splits the same module again, with f3 and f4 moving from module-big-2 to
  // module-big-3. For a family planned afresh the new split wins whole, so the result equals the
  // fresh plan instead of keeping the stored children.
  const std::vector<PagePlan> fresh = {plan("module-big", {}, "module", {"module-big-1", "module-big-3"}),
                                       plan("module-big-1", {"f1", "f2"}), plan("module-big-3", {"f3", "f4"})};
  const auto result = pin_plan(fresh, by_id(stored_family()), live({"f1", "f2", "f3", "f4"}));
  EXPECT_EQ(result.plans, fresh);
  EXPECT_EQ(texts_of(result.amendments),
            (Strings{"retire module-big-2: module re-chunked; superseded child", "add module-big-3: new module page"}));
  EXPECT_EQ(result.amendments[1]["level"], "module");
}

TEST(PinPlan, ACollapsedDecompositionRetiresTheChildrenAndKeepsTheParentId) {
  // The fresh parent now owns all four files and has no children. Both stored children must
  // retire, or their files would have two owners; the parent keeps its id, so it gets no
  // amendment.
  const auto result =
      pin_plan({plan("module-big", {"f1", "f2", "f3", "f4"})}, by_id(stored_family()), live({"f1", "f2", "f3", "f4"}));
  EXPECT_EQ(ids_of(result.plans), Strings{"module-big"});
  EXPECT_EQ(result.plans[0].source_files, (Strings{"f1", "f2", "f3", "f4"}));
  EXPECT_EQ(texts_of(result.amendments),
            (Strings{"retire module-big-1: module no longer oversized; decomposition collapsed",
                     "retire module-big-2: module no longer oversized; decomposition collapsed"}));
}

TEST(PinPlan, AnUnplannedFamilyKeepsItsParentWhileOneChildSurvives) {
  auto rows = stored_family();
  // Only module-big-2 loses its source. module-big-1 still owns f1 and f2, so the fresh
  // module-other has no new file left and does not appear.
  rows[2]["source_files"] = Strings{"gone.py"};
  const auto result = pin_plan({plan("module-other", {"f1", "f2"})}, by_id(rows), live({"f1", "f2"}));
  EXPECT_EQ(ids_of(result.plans), (Strings{"module-big-1", "module-big"}));
  EXPECT_EQ(texts_of(result.amendments), Strings{"retire module-big-2: all source files gone"});
  const PagePlan& parent = result.plans[1];
  EXPECT_TRUE(parent.source_files.empty());
  // The lists of children and related pages are cut down to the surviving child, so the parent
  // does not point at a retired page.
  EXPECT_EQ(parent.children, Strings{"module-big-1"});
  EXPECT_EQ(parent.related_pages, Strings{"module-big-1"});
  // A page without files of its own gets the description without a file count, and a topic that
  // ends after the fixed words.
  EXPECT_EQ(parent.description, "The module-big page.");
  EXPECT_EQ(parent.topic, "module-big responsibilities key classes functions");

  // The earlier change to rows[2] still holds, so now both children are gone. The parent retires
  // after them, and f1 and f2, no longer owned, are enough to make module-other a new page.
  rows[1]["source_files"] = Strings{"gone-too.py"};
  const auto none_left = pin_plan({plan("module-other", {"f1", "f2"})}, by_id(rows), live({"f1", "f2"}));
  EXPECT_EQ(ids_of(none_left.plans), Strings{"module-other"});
  EXPECT_EQ(
      texts_of(none_left.amendments),
      (Strings{"retire module-big-1: all source files gone", "retire module-big-2: all source files gone",
               "retire module-big: all decomposed children retired", "add module-other: new subsystem (2 files)"}));
}

TEST(PinPlan, AnEmptyStoredModuleWithoutChildrenRetiresAndItsFreshTwinReturnsAsNew) {
  // module-e is stored with neither files nor related pages, so nothing ties it to any source.
  // Unlike a page whose files vanished, it is retired even though a fresh page has its id, and
  // that page is then added as new, giving two amendments for one id.
  const auto existing = by_id({row("module-a", {"a1", "a2"}), row("module-e")});
  const auto result = pin_plan({plan("module-a", {"a1", "a2"}), plan("module-e", {"e1", "e2"})}, existing,
                               live({"a1", "a2", "e1", "e2"}));
  EXPECT_EQ(ids_of(result.plans), (Strings{"module-a", "module-e"}));
  EXPECT_EQ(texts_of(result.amendments),
            (Strings{"retire module-e: decomposition changed; empty parent", "add module-e: new subsystem (2 files)"}));
}

// ---- pages of other levels ---------------------------------------------------------------

TEST(PinPlan, SteeringNotesAndOtherLevelsPassThroughWithTheirAmendments) {
  // The ids starting with custom- have level module here, yet they follow the fresh plan instead
  // of being pinned. The stored note shares a1 with module-a; it neither takes the file nor shows
  // up in the plan or the amendments.
  const auto existing = by_id({row("custom-old", {"n1"}), row("note-x", {"a1"}, "note"), row("guide-old", {}, "guide"),
                               row("module-a", {"a1", "a2"})});
  const auto result =
      pin_plan({plan("custom-new", {"n1"}), plan("module-a", {"a1", "a2"}), plan("getting-started", {}, "guide")},
               existing, live({"a1", "a2", "n1"}));
  // Pages that pass through come first, in fresh order, and the pinned module page follows,
  // although the fresh plan lists it between them.
  EXPECT_EQ(ids_of(result.plans), (Strings{"custom-new", "getting-started", "module-a"}));
  EXPECT_EQ(texts_of(result.amendments),
            (Strings{"retire custom-old: removed from steering", "add custom-new: new module page",
                     "add getting-started: new guide page", "retire guide-old: guide page no longer planned"}));
  EXPECT_EQ(result.amendments[3]["level"], "guide");
}

// ---- replan ------------------------------------------------------------------------------

TEST(PinPlan, ReplanMapsEachOldPageToTheFreshPageThatTookMostOfItsFiles) {
  // The old pages cover the outcomes in turn. old-1 has 3 of 4 files in module-new, 75%. old-2 has
  // both of its files there, but module-new already carries old-1, so it is merged. old-3 has no
  // live file. old-4 is split evenly, and the first fresh page gets it at 50%. old-5 has 1 of 3
  // files in module-k, too little for a successor. old-6 has 5 of 8, 62.5%, shown as 62%.
  const auto existing = by_id({
      row("old-1", {"f1", "f2", "f3", "f4"}),
      row("old-2", {"f1", "f2"}),
      row("old-3", {"gone"}),
      row("old-4", {"h1", "h2"}),
      row("old-5", {"k1", "k2", "k3"}),
      row("module-same", {"s1", "s2"}),
      row("old-6", {"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8"}),
  });
  const std::vector<PagePlan> fresh = {
      plan("module-new", {"f1", "f2", "f3"}),
      plan("module-rest", {"f4", "g1"}),
      plan("module-h1", {"h1"}),
      plan("module-h2", {"h2"}),
      plan("module-k", {"k1"}),
      plan("module-same", {"s1", "s2"}),
      plan("module-m", {"m1", "m2", "m3", "m4", "m5"}),
  };
  const auto result = pin_plan(fresh, existing, live({"f1", "f2", "f3", "f4", "g1", "h1", "h2", "k1", "k2", "k3",
                                                      "s1", "s2", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8"}),
                               {.replan = true});
  // A replan does not pin: the fresh pages come back unchanged, and old pages matter only for the
  // amendments and the remap. module-same keeps its id and needs neither; module-rest, with one
  // file from old-1 and one new file, gets no entry either.
  EXPECT_EQ(result.plans, fresh);
  EXPECT_EQ(texts_of(result.amendments),
            (Strings{"remap module-new: replan: carries prose from 'old-1' (75% source overlap)",
                     "retire old-2: replan: merged into 'module-new' (prose carried from 'old-1')",
                     "retire old-3: sources gone (replan)",
                     "remap module-h1: replan: carries prose from 'old-4' (50% source overlap)",
                     "retire old-5: replan: no successor page",
                     "remap module-m: replan: carries prose from 'old-6' (62% source overlap)"}));
  EXPECT_EQ(result.amendments[0]["from_page"], "old-1");
  // The map runs from the new id to the old page whose prose it carries. The merged old-2 is
  // absent, since each new page has a single source.
  EXPECT_EQ(result.remap, (std::map<std::string, std::string>{
                              {"module-new", "old-1"}, {"module-h1", "old-4"}, {"module-m", "old-6"}}));
}

TEST(PinPlan, ReplanLeavesAnUnplannedStoredParentOutWithoutAnAmendment) {
  // The parent has no files, so there is no overlap to measure. It drops out silently, while its
  // child is matched through f1 and f2, 2 of 2.
  const auto existing = by_id({row("module-big", {}, "module", {"module-big-1"}), row("module-big-1", {"f1", "f2"})});
  const auto result = pin_plan({plan("module-x", {"f1", "f2"})}, existing, live({"f1", "f2"}), {.replan = true});
  EXPECT_EQ(ids_of(result.plans), Strings{"module-x"});
  EXPECT_EQ(texts_of(result.amendments),
            Strings{"remap module-x: replan: carries prose from 'module-big-1' (100% source overlap)"});

  // A replan with nothing stored has no prose to carry, so the remap stays empty.
  const auto nothing_pinned = pin_plan({plan("module-x", {"f1"})}, kit::Json::object(), live({"f1"}), {.replan = true});
  EXPECT_TRUE(nothing_pinned.remap.empty());
}

// ---- the catch-all page and twins --------------------------------------------------------

TEST(PinPlan, AStoredCatchAllKeepsItsIdAndTitleWhileItHasFiles) {
  // The row has no catch-all member, so the page has to be recognised by its id. Its missing file
  // is dropped and the single new file y1 is absorbed without an extend amendment.
  const auto existing =
      by_id({row("module-a", {"a1", "a2"}), row("module-additional", {"x1", "gone"}, "module", {}, "Leftovers")});
  const auto result = pin_plan({plan("module-y", {"y1"})}, existing, live({"a1", "a2", "x1", "y1"}));
  ASSERT_EQ(ids_of(result.plans), (Strings{"module-a", "module-additional"}));
  EXPECT_TRUE(result.amendments.empty());
  EXPECT_EQ(result.plans[1].title, "Leftovers");
  EXPECT_EQ(result.plans[1].source_files, (Strings{"x1", "y1"}));
  EXPECT_EQ(result.plans[1].description, "Remaining modules and files (2 files).");

  // The empty fresh plan does not remove module-a, whose files are live. The catch-all retires
  // because neither x1 nor y1 is live any more.
  const auto emptied = pin_plan({}, existing, live({"a1", "a2"}));
  EXPECT_EQ(ids_of(emptied.plans), Strings{"module-a"});
  EXPECT_EQ(texts_of(emptied.amendments), Strings{"retire module-additional: catch-all has no remaining files"});
}

TEST(PinPlan, OfTwoStoredCatchAllsOnlyTheLaterCounts) {
  const auto existing =
      by_id({row("module-a", {"a1", "a2"}), row("module-additional", {"x1"}), row("module-additional-2", {"x2"})});
  // x1 moves from the earlier catch-all to the later one, so no live file is lost, and the earlier
  // page disappears without a retire entry.
  const auto result = pin_plan({}, existing, live({"a1", "a2", "x1", "x2"}));
  ASSERT_EQ(ids_of(result.plans), (Strings{"module-a", "module-additional-2"}));
  EXPECT_EQ(result.plans[1].source_files, (Strings{"x1", "x2"}));
  EXPECT_TRUE(result.amendments.empty());
}

TEST(PinPlan, AFreshTwinOfAKeptPageExtendsIt) {
  const auto existing = by_id({row("module-a", {"a1", "a2"})});
  // Two fresh pages share one id. a3 and a4 would be enough for a new page, but the id belongs to
  // the kept page, so they are added to it; otherwise the plan would hold two pages with the same
  // id.
  const auto result = pin_plan({plan("module-a", {"a1", "a2"}), plan("module-a", {"a3", "a4"})}, existing,
                               live({"a1", "a2", "a3", "a4"}));
  ASSERT_EQ(ids_of(result.plans), Strings{"module-a"});
  EXPECT_EQ(result.plans[0].source_files, (Strings{"a1", "a2", "a3", "a4"}));
  EXPECT_EQ(texts_of(result.amendments), Strings{"extend module-a: 2 new source file(s) absorbed"});
}

// ---- plan audit log ----------------------------------------------------------------------

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty list rather than an error, and the newline at the
  // end of the last line adds no extra entry.
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void write_lines(const std::filesystem::path& path, size_t count) {
  std::ofstream out(path);
  // n counts from 0, so a file of 1999 lines ends with n 1998. Each line is valid JSON, which
  // matters because the trim drops lines it cannot read.
  for (size_t i = 0; i < count; ++i) out << R"({"at": "old", "replan": false, "amendments": [], "n": )" << i << "}\n";
}

// The non-ASCII letters and the dash show that the log holds plain UTF-8 and not escapes. The
// second entry has an extra member to show that it is written after the reason.
const std::vector<kit::Json> kAmendments = {_amend("add", "module-ü", "new subsystem (2 files) — ü"),
                                            _amend("add", "guide", "new guide page", {{"level", "guide"}})};

TEST(PlanLog, NoAmendmentsTouchNothing) {
  TempDir dir;
  append_plan_log(dir / "memory/zevo-dezu/main", {}, {.replan = false});
  // Checks the topmost folder, so creating any part of the path for an empty list would fail the
  // test.
  EXPECT_FALSE(std::filesystem::exists(dir / "memory"));
}

TEST(PlanLog, TheFirstAppendCreatesTheDirectoryAndWritesOneUtf8Line) {
  TempDir dir;
  const auto wiki = dir / "memory/zevo-dezu/main";
  append_plan_log(wiki, kAmendments, {.replan = true});
  // The second call finds the file in place and must add to it; truncating would leave one line
  // instead of two.
  append_plan_log(wiki, kAmendments, {.replan = false});
  const auto lines = read_lines(wiki / "plan-log.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  // The time changes with each run, so only its shape is matched: date and time to the second,
  // with the quote closing straight after. The rest of the line is compared exactly from the
  // replan member on, including the spaces after commas and colons.
  const auto at = kit::Regex::compile(R"(^\{"at": "\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}", )");
  ASSERT_TRUE(at.search(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].find(", \"replan\"")),
            R"(, "replan": true, "amendments": [{"action": "add", "page_id": "module-ü", "reason": )"
            R"("new subsystem (2 files) — ü"}, {"action": "add", "page_id": "guide", "reason": "new guide page", )"
            R"("level": "guide"}]})");
  EXPECT_EQ(lines[1].substr(lines[1].find(", \"replan\"")).substr(0, 20), R"(, "replan": false, ")");
}

TEST(PlanLog, TheLogIsTrimmedToItsLastThousandLinesOncePastTwoThousand) {
  TempDir dir;
  const auto log = dir.path() / "plan-log.jsonl";
  // 1999 lines plus one make exactly 2000, which is still within the limit, so the first append
  // must not trim. The second makes 2001 and cuts the file to 1000.
  write_lines(log, 1999);
  append_plan_log(dir.path(), kAmendments, {.replan = false});
  EXPECT_EQ(read_lines(log).size(), 2000u);

  append_plan_log(dir.path(), kAmendments, {.replan = false});
  const auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 1000u);
  // 1999 old lines and two new ones: the oldest kept is old line 1001.
  EXPECT_NE(lines.front().find("\"n\": 1001}"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find("module-ü"), std::string::npos);
}

// Written beneath the repository root: `memory` (or the wiki folder) swapped
// for a link is refused with the warning, and the link's target is untouched.
TEST(PlanLog, TheLogIsNeverWrittenThroughALinkBelowTheRoot) {
  for (const char* link : {"memory", "memory/zevo-dezu"}) {
    SCOPED_TRACE(link);
    TempDir dir;
    const auto root = dir.path() / "repo";
    const auto outside = dir.path() / "outside";
    // The target folders exist in full, so a write that followed the link would succeed and leave
    // a log there. That makes the missing file below proof of a refusal and not of a broken path.
    std::filesystem::create_directories(outside / "zevo-dezu" / "main");
    // For the first link this creates just the root; for the second it also creates a real memory
    // folder, so the link sits one level deeper.
    std::filesystem::create_directories((root / link).parent_path());
    // The target depends on where the link sits, so that both variants resolve to the same
    // outside/zevo-dezu/main.
    std::filesystem::create_directory_symlink(
        std::string(link) == std::string("memory") ? outside : outside / "zevo-dezu", root / link);
    log::ScopedCapture capture(log::WARNING);
    // The beneath option names the folder below which links are refused. The call must return
    // normally, with the warning as its only trace.
    append_plan_log(root / "memory/zevo-dezu/main", kAmendments, {.replan = false, .beneath = root});
    EXPECT_FALSE(std::filesystem::exists(outside / "zevo-dezu" / "main" / "plan-log.jsonl"));
    EXPECT_EQ(capture.messages(log::WARNING), Strings{"could not append wiki plan log"});
  }
}

TEST(PlanLog, ADamagedLineIsDroppedByTheTrimInsteadOfFailingTheBuild) {
  TempDir dir;
  const auto log = dir.path() / "plan-log.jsonl";
  write_lines(log, 1999);
  {
    std::ofstream out(log, std::ios::app);
    out << "\xff\xfe not json\n";
  }
  // The local path is also named log, but a name before :: is looked up without regard to
  // variables, so this still means the namespace. The capture starts after the setup and sees only
  // what the append logs.
  log::ScopedCapture capture;
  append_plan_log(dir.path(), kAmendments, {.replan = false});
  const auto lines = read_lines(log);
  EXPECT_EQ(lines.size(), 999u);
  EXPECT_NE(lines.back().find("module-ü"), std::string::npos);
  ASSERT_EQ(capture.messages(log::WARNING).size(), 1u);
}

TEST(PlanLog, FileSystemFailuresAreLoggedAndAbsorbed) {
  TempDir dir;
  // A link planted at the log's name is never followed.
  std::ofstream(dir / "elsewhere.txt") << "keep\n";
  // The target exists and can be written, so following the link would add a line after "keep"; the
  // check below would then find more than one line.
  std::filesystem::create_symlink(dir / "elsewhere.txt", dir / "plan-log.jsonl");
  // A file where the wiki directory should be.
  std::ofstream(dir / "blocked") << "x";
  log::ScopedCapture capture;
  EXPECT_NO_THROW(append_plan_log(dir.path(), kAmendments, {.replan = false}));
  // blocked is a regular file, so no directory can be created under it. This failure comes before
  // the log is opened, yet ends in the same warning as the link.
  EXPECT_NO_THROW(append_plan_log(dir / "blocked/main", kAmendments, {.replan = false}));
  EXPECT_EQ(read_lines(dir / "elsewhere.txt"), Strings{"keep"});
  EXPECT_EQ(capture.messages(log::WARNING),
            (Strings{"could not append wiki plan log", "could not append wiki plan log"}));
  // The warning text is the same for both failures, so the record must carry the exception text to
  // tell a reader the cause.
  EXPECT_FALSE(capture.records()[0].exc_text.empty());
}

// ---- drift signal ------------------------------------------------------------------------

TEST(DriftSignal, CountsStructuralModuleAmendmentsAgainstAThirdOfThePlan) {
  // This entry has no level and still counts as structural, as does a remap. An add counts only
  // with level module, and an extend does not count.
  const auto retire = _amend("retire", "m", "r");
  const auto add_module = _amend("add", "m", "r", {{"level", "module"}});
  const auto add_guide = _amend("add", "g", "r", {{"level", "guide"}});
  const auto extend = _amend("extend", "m", "r");
  const auto remap = _amend("remap", "m", "r", {{"from_page", "o"}});
  struct Case {
    std::vector<kit::Json> amendments;
    long long plan_size;
    bool warns;
  };
  // The limit is a third of the plan, rounded down: 11 pages give 3, so three amendments warn,
  // while 12 give 4 and they do not. A plan of 0 pages never warns, though three would exceed its
  // third. One retire against 3 pages reaches the third but stays silent, so a small minimum
  // applies as well. At 30 pages the limit falls between 9 and 10.
  const std::vector<Case> cases = {
      {{}, 9, false},
      {{retire, retire, retire}, 0, false},
      {{retire, retire, retire}, 9, true},
      {{retire, retire}, 9, false},
      {{retire, add_module, remap}, 11, true},
      {{retire, add_module, remap}, 12, false},
      {{retire, extend, extend, add_guide, add_guide}, 3, false},
      {std::vector<kit::Json>(9, retire), 30, false},
      {std::vector<kit::Json>(10, retire), 30, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index in the failure message is the only way to tell which row of the table broke.
    EXPECT_EQ(drift_signal(cases[i].amendments, cases[i].plan_size).has_value(), cases[i].warns) << "case " << i;
  }
  // The message is fixed word for word, with both the counted amendments and the plan size filled
  // in.
  EXPECT_EQ(*drift_signal({retire, retire, retire}, 9),
            "3 structural amendments against a 9-page plan — the pinned structure is churning; consider a full "
            "replan (wiki(action=\"generate\", replan=true) or /norvak-wiki --replan).");
}

}  // namespace
}  // namespace zn
