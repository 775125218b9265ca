// Wiki page planning: the steering file, exclusions and owner pages, the
// planning surface, page ids, the aspect detectors, flow anchoring, the
// module planners, proposal reconciliation, the oversized-page split and the
// plan of an indexed project.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engines/llm/llm.hpp"
#include "kit/digest.hpp"
#include "kit/text.hpp"
#include "support/http_stub.hpp"
#include "workers/wikiwright/plan_fixture.hpp"

namespace zn::testing {
namespace {

using kit::Json;
using testing_support::HttpStub;
using testing_support::StubReply;

// Goes through steering_path, so the text lands exactly where parse_steering looks. Tests call
// this again on the same root to replace the earlier text, not to add to it.
void write_steering(const std::filesystem::path& root, const std::string& text) {
  write_file(steering_path(root), text);
}

// Matches by substring and stops at the first hit, so it proves that a message is there but not
// how often. Tests that care about the number also compare the size of log.warnings().
bool has_warning(const PlanLog& log, const std::string& needle) {
  for (const std::string& w : log.warnings()) {
    if (w.find(needle) != std::string::npos) return true;
  }
  return false;
}

// ---- steering file ------------------------------------------------------------------

TEST(WikiPlanSteering, AbsentEmptyAndBrokenFilesGiveNoSteering) {
  struct Case {
    std::string text;  // "" with absent = true: no file
    bool absent;
    std::string warning;  // "" when none is expected
  };
  // Null, an empty list and an unknown key are quiet. A top-level list is valid YAML of the wrong
  // shape and has its own message. The others fail as text: an unclosed bracket, a bare * (an
  // alias sign in YAML, so it needs quotes as a key), a second document, and bytes that are not
  // UTF-8.
  const std::vector<Case> cases{
      {"", true, ""},
      {"", false, ""},
      {"# only a comment\n", false, ""},
      {"- a\n- b\n", false, "expected a mapping at the top level"},
      {"other: 1\nnotes: []\nexclude_paths: ~\n", false, ""},
      {"notes: [unclosed\n", false, "Ignoring unreadable steering.yaml"},
      {"emphasis:\n  *: x\n", false, "Ignoring unreadable steering.yaml"},
      {"notes: a\n---\nnotes: b\n", false, "Ignoring unreadable steering.yaml"},
      {"notes: [\"\xff\xfe\"]\n", false, "Ignoring unreadable steering.yaml"},
  };
  for (const Case& c : cases) {
    // The directory and the log are made anew for each case, so the warning count below belongs to
    // this text alone.
    TempDir dir;
    PlanLog log;
    if (!c.absent) write_steering(dir.path(), c.text);
    const SteeringPair pair = parse_steering(dir.path());
    EXPECT_TRUE(pair.first.empty()) << c.text;
    // The hash is empty even for a file that exists and parses but steers nothing, such as the one
    // with an unknown key. It depends on there being usable steering, not on there being a file.
    EXPECT_EQ(pair.second, "") << c.text;
    EXPECT_EQ(pair.first.to_json(), Json::object());
    if (c.warning.empty()) {
      EXPECT_TRUE(log.warnings().empty()) << c.text;
    } else {
      ASSERT_EQ(log.warnings().size(), 1u) << c.text;
      EXPECT_TRUE(has_warning(log, c.warning)) << c.text;
    }
  }
}

// One path takes three shapes in turn, and each must be removed before the next is made. A link
// and an oversized file are refused with a warning, while a directory at that path is treated as
// no steering and stays silent.
TEST(WikiPlanSteering, LinksDirectoriesAndOversizedFilesAreRefused) {
  TempDir dir;
  // The target is valid steering with one note, so an empty result can only come from the refusal
  // of the link, not from the content.
  const auto target = dir.path() / "elsewhere.yaml";
  write_file(target, "notes: [planted]\n");
  std::filesystem::create_directories(steering_path(dir.path()).parent_path());
  std::filesystem::create_symlink(target, steering_path(dir.path()));
  {
    PlanLog log;
    EXPECT_TRUE(parse_steering(dir.path()).first.empty());
    EXPECT_TRUE(has_warning(log, "Ignoring unreadable steering.yaml"));
  }
  // Removing a symbolic link deletes the link and leaves its target, which frees the name for the
  // directory.
  std::filesystem::remove(steering_path(dir.path()));
  std::filesystem::create_directory(steering_path(dir.path()));
  {
    PlanLog log;
    EXPECT_TRUE(parse_steering(dir.path()).first.empty());
    EXPECT_TRUE(log.warnings().empty());
  }
  std::filesystem::remove(steering_path(dir.path()));
  // The key, the dash and the line ends add 10 bytes to a note that already fills the limit. The
  // text is still valid YAML, so size is the one thing that can refuse it.
  write_steering(dir.path(), "notes:\n- " + std::string(_STEERING_MAX_BYTES, 'x') + "\n");
  {
    PlanLog log;
    EXPECT_TRUE(parse_steering(dir.path()).first.empty());
    EXPECT_TRUE(has_warning(log, "Ignoring unreadable steering.yaml"));
  }
}

TEST(WikiPlanSteering, SectionsAreNormalised) {
  TempDir dir;
  std::string notes = "notes:\n";
  // Writes 12 real notes with a blank one after each of the first three, 15 entries in all. If the
  // cap of ten counted raw entries, the last note kept would be number 7; ending at "note 10"
  // shows that blanks are dropped before the cap applies.
  for (int i = 1; i <= 12; ++i) {
    notes += "- note " + std::to_string(i) + "\n";
    if (i <= 3) notes += "- '  '\n";
  }
  write_steering(dir.path(), notes +
                                 "exclude_paths:\n- 'gen\\out\\'\n- /\n- ''\n"
                                 "emphasis:\n  '*': '  everywhere  '\n  overview: ''\n  42: numbered\n"
                                 "pages:\n"
                                 "- id: Core Bits\n  paths: src/core/\n"
                                 "- title: No paths\n"
                                 "- title: '   '\n  id: spaced\n  paths: [a]\n"
                                 "- title: Caps\n  paths: [a, '', b\\c]\n  importance: HIGH\n  description: Mine\n"
                                 "- title: Odd\n  paths: a\n  importance: ' high'\n"
                                 "- just text\n"
                                 "- title: Bad paths\n  paths: {a: 1}\n");
  PlanLog log;
  const auto [steering, hash] = parse_steering(dir.path());
  ASSERT_EQ(steering.notes.size(), 10u);
  EXPECT_EQ(steering.notes.front(), "note 1");
  EXPECT_EQ(steering.notes.back(), "note 10");
  EXPECT_EQ(steering.exclude_paths, (std::vector<std::string>{"gen/out", ""}));
  // Values are trimmed, an empty value drops its key, and the numeric key 42 becomes text. The
  // pairs keep the order of the file.
  EXPECT_EQ(steering.emphasis,
            (std::vector<std::pair<std::string, std::string>>{{"*", "everywhere"}, {"42", "numbered"}}));
  // Of seven entries, Core Bits, Caps and Odd survive. Core Bits has no title and takes its id for
  // one, and its single path may be given as plain text instead of a list.
  ASSERT_EQ(steering.pages.size(), 3u);
  EXPECT_EQ(steering.pages[0],
            (SteeringPage{"Core Bits", "Core Bits", "Core Bits (owner-defined page).", {"src/core"}, "medium"}));
  EXPECT_EQ(steering.pages[1], (SteeringPage{"Caps", "Caps", "Mine", {"a", "b/c"}, "high"}));
  // Importance is matched without regard to case but is not trimmed: HIGH is accepted above, while
  // ' high' with its leading space falls back to medium.
  EXPECT_EQ(steering.pages[2].importance, "medium");
  EXPECT_EQ(hash.size(), 64u);
  const std::vector<std::string> warnings = log.warnings();
  // The three are the entry with no paths, the one whose title is blank (its id does not step in),
  // and the one whose paths are a mapping. That last entry also causes the type warning checked
  // below.
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.starts_with("Skipping steering page without"); }),
            3);
  EXPECT_TRUE(has_warning(log, "Skipping steering page entry (expected a mapping): 'just text'"));
  EXPECT_TRUE(has_warning(log, "Ignoring steering key 'pages[].paths': expected a list, got dict"));
  // Sorted keys would put emphasis first, so this pins the order in which to_json writes its
  // sections.
  EXPECT_EQ(steering.to_json().begin().key(), "notes");
}

TEST(WikiPlanSteering, NotesClipNullsAndHashes) {
  TempDir dir;
  // The note is trimmed and then cut from 2500 to 2000 characters. The bare dash is a YAML null,
  // which becomes the text "None" instead of being dropped like a blank string.
  write_steering(dir.path(), "notes:\n- '  " + std::string(2500, 'n') + "  '\n-\n");
  auto [steering, hash] = parse_steering(dir.path());
  EXPECT_EQ(steering.notes, (std::vector<std::string>{std::string(2000, 'n'), "None"}));

  // The same steering is saved with CRLF and then with LF line ends. Both must give one hash, so
  // that a change of line ends alone does not look like a change of guidance.
  write_steering(dir.path(), "notes: one\r\nexclude_paths: [x]\r\n");
  const std::string crlf = parse_steering(dir.path()).second;
  write_steering(dir.path(), "notes: one\nexclude_paths: [x]\n");
  const auto lf = parse_steering(dir.path());
  EXPECT_EQ(lf.first.notes, (std::vector<std::string>{"one"}));
  EXPECT_EQ(crlf, lf.second);
  // Pins what is hashed: the text of the file with LF line ends, not the parsed sections.
  EXPECT_EQ(lf.second, kit::sha256_hex("notes: one\nexclude_paths: [x]\n"));
  // A trailing comment leaves the parsed steering as it was but still changes the hash, because
  // the hash covers the text.
  write_steering(dir.path(), "notes: one\nexclude_paths: [x]\n# more\n");
  EXPECT_NE(parse_steering(dir.path()).second, lf.second);

  // The log starts here, so it holds just what the next parse says.
  PlanLog log;
  // A mapping under notes is dropped with a warning, while a list under emphasis is dropped
  // silently. The valid exclude_paths beside them adds no warning, so exactly one message is
  // expected.
  write_steering(dir.path(), "notes: {a: b}\nexclude_paths: [x]\nemphasis: [a]\n");
  steering = parse_steering(dir.path()).first;
  EXPECT_TRUE(steering.notes.empty());
  EXPECT_TRUE(steering.emphasis.empty());
  EXPECT_EQ(log.warnings(), (std::vector<std::string>{"Ignoring steering key 'notes': expected a list, got dict"}));
}

// ---- exclusions, guidance, owner pages ----------------------------------------------------

TEST(WikiPlanSteering, ExclusionsGuidanceAndOwnerPages) {
  PlanIndex index;
  index.files({"src/gen/a.py", "src/generated/b.py", "src/core/c.py", "src/core/d.py", "src/core/tests/test_e.py",
               "lib/f.py", "lib/g.py"});
  // The steering file must be in place before PlanRig is built, since its constructor begins the
  // pass. The entries cover a prefix that also starts a sibling's name, a prefix in the wrong
  // case, and a slash that shrinks to nothing.
  write_steering(index.root(),
                 "notes: [first, second]\n"
                 "exclude_paths: [src/gen, SRC/core, /]\n"
                 "emphasis: {'*': global, custom-core: for core, core: never}\n"
                 "pages:\n"
                 "- {id: Core, paths: [src/core]}\n"
                 "- {id: core, title: Again, paths: [src/core/tests]}\n"
                 "- {id: '!!!', title: Marks, paths: [lib/f.py]}\n"
                 "- {id: gone, paths: [src/gen]}\n"
                 "- {id: dotted, paths: [./lib, .]}\n");
  PlanLog log;
  PlanRig rig(index.repo(), index.root());
  WikiPlanner& p = *rig.planner;
  EXPECT_TRUE(p._is_excluded("src/gen"));
  EXPECT_TRUE(p._is_excluded("src/gen/a.py"));
  // A prefix has to end at a path separator: src/gen covers src/gen/a.py but not
  // src/generated/b.py, although the text of the second starts the same way.
  EXPECT_FALSE(p._is_excluded("src/generated/b.py"));
  EXPECT_FALSE(p._is_excluded("src/core/c.py"));  // case-sensitive
  EXPECT_FALSE(p._is_excluded("x.py"));           // the empty prefix excludes nothing

  // Without a page id the guidance is the notes followed by the '*' emphasis. With an id, that
  // page's own emphasis comes last. Keys are matched against the final page id, so "core" never
  // applies to the page custom-core.
  EXPECT_EQ(p._steering_text(), "- first\n- second\n- global");
  EXPECT_EQ(p._steering_text("custom-core"), "- first\n- second\n- global\n- for core");

  const std::vector<PagePlan> pages = p._plan_steering_pages();
  // Owner ids are slugged and prefixed with custom-. Core and core meet on the same slug, so the
  // second gets -2, and '!!!' has no usable characters and becomes "page". Pages that match no
  // file are skipped and use up no id.
  EXPECT_EQ(ids_of(pages), (std::vector<std::string>{"custom-core", "custom-core-2", "custom-page"}));
  // An owner page takes every indexed file under its paths, tests included, unlike the module
  // planners. The second page claims src/core/tests again, so owner pages may share files.
  EXPECT_EQ(pages[0].source_files,
            (std::vector<std::string>{"src/core/c.py", "src/core/d.py", "src/core/tests/test_e.py"}));
  EXPECT_EQ(pages[0].topic, "Core Core (owner-defined page).");
  EXPECT_EQ(pages[0].level, "module");
  EXPECT_EQ(pages[0].parent_section, "Components");
  EXPECT_EQ(pages[1].title, "Again");
  EXPECT_TRUE(has_warning(log, "Steering page 'gone' matches no indexed files; skipped"));
  // Paths are compared as plain prefixes, with no resolving of dots: ./lib does not match
  // lib/g.py, and . does not stand for the whole tree.
  EXPECT_TRUE(has_warning(log, "Steering page 'dotted' matches no indexed files; skipped"));
  // Claimed files stay in the production surface but leave the planners' pool.
  const auto& prod = p._production_paths();
  EXPECT_NE(std::find(prod.begin(), prod.end(), "src/core/c.py"), prod.end());
  EXPECT_EQ(std::find(prod.begin(), prod.end(), "src/gen/a.py"), prod.end());
  // Of the seven files, three under src/core and lib/f.py are claimed by owner pages and
  // src/gen/a.py is excluded, which leaves these two for the module planners.
  EXPECT_EQ(p._planner_paths(), (std::vector<std::string>{"lib/g.py", "src/generated/b.py"}));

  // Steering switched off: nothing of the file applies.
  PlanRig off(index.repo(), index.root(), {.steering = false});
  EXPECT_TRUE(off.planner->_load_steering().first.empty());
  EXPECT_FALSE(off.planner->_is_excluded("src/gen/a.py"));
  EXPECT_EQ(off.planner->_steering_text("custom-core"), "");
}

// ---- planning surface, ids and names -----------------------------------------------------

TEST(WikiPlanSurface, PathsGroupsAndTheTestOnlyRepository) {
  // _norm only turns backslashes into slashes. As the next line shows, it neither drops a leading
  // ./ nor joins double slashes.
  EXPECT_EQ(WikiPlanner::_norm("src\\app\\main.py"), "src/app/main.py");
  EXPECT_EQ(WikiPlanner::_norm("./a//b.py"), "./a//b.py");
  const DirGroups groups = WikiPlanner::_group_by_dir({"b/x.py", "a/y.py", "top.py", "b/z.py"});
  // Groups appear in the order their directory is first met, so b comes before a, and files at the
  // root are gathered under ".".
  EXPECT_EQ(groups, (DirGroups{{"b", {"b/x.py", "b/z.py"}}, {"a", {"a/y.py"}}, {".", {"top.py"}}}));

  PlanIndex index;
  // Both files count as tests, one by its directory and name, the other by its _test suffix. With
  // nothing else indexed, the planner falls back to all files instead of planning an empty wiki.
  index.files({"tests/test_a.py", "pkg/b_test.py"});
  PlanLog log;
  PlanRig rig(index.repo(), index.root());
  EXPECT_EQ(rig.planner->_production_paths(), (std::vector<std::string>{"pkg/b_test.py", "tests/test_a.py"}));
  // The second call is there for its silence: the fallback warning must come once in a pass, not
  // once per call.
  rig.planner->_production_paths();
  EXPECT_EQ(log.warnings().size(), 1u);
  EXPECT_TRUE(has_warning(log, "every indexed source file is test code"));

  // Both logs listen to the same logger, but this one hears only what is said from here on. With
  // tests included, two test files are an ordinary surface and there is no fallback to warn about.
  PlanLog quiet;
  PlanRig with_tests(index.repo(), index.root(), {.include_tests = true});
  EXPECT_EQ(with_tests.planner->_production_paths().size(), 2u);
  EXPECT_TRUE(quiet.warnings().empty());

  PlanIndex empty;
  PlanRig none(empty.repo(), empty.root());
  EXPECT_TRUE(none.planner->_production_paths().empty());
  EXPECT_TRUE(none.planner->_source_files().empty());
}

TEST(WikiPlanIds, NamesIdsSlugsAndJsonReplies) {
  // A leading src is dropped once, so src/src/x keeps its second one. Parts that are "." or empty
  // vanish as well, and when no part is left the name is "core".
  EXPECT_EQ(WikiPlanner::_module_name("src/app/models"), "app/models");
  EXPECT_EQ(WikiPlanner::_module_name("./lib//util"), "lib/util");
  EXPECT_EQ(WikiPlanner::_module_name("src/src/x"), "src/x");
  for (const char* root : {".", "src", ""}) EXPECT_EQ(WikiPlanner::_module_name(root), "core");

  EXPECT_EQ(WikiPlanner::_dominant_dir({}), "module");
  // With equal counts, the expected answer is the name that sorts first: a before b, and below the
  // root before lib, which is reported as "core". The last case shows that a higher count beats
  // the name.
  EXPECT_EQ(WikiPlanner::_dominant_dir({"a/x.py", "b/y.py"}), "a");
  EXPECT_EQ(WikiPlanner::_dominant_dir({"pkg/sub/a.py", "pkg/b.py"}), "pkg");
  EXPECT_EQ(WikiPlanner::_dominant_dir({"x.py", "lib/y.py"}), "core");
  EXPECT_EQ(WikiPlanner::_dominant_dir({"a/1", "b/1", "b/2"}), "b");

  // The suffix counts up from 2 until an id is free, and the result is added to the set. The
  // caller must therefore pass one set through a whole plan to keep its ids distinct.
  std::set<std::string> used{"x", "x-2"};
  EXPECT_EQ(WikiPlanner::_unique_id("x", used), "x-3");
  EXPECT_TRUE(used.contains("x-3"));
  // A taken x-2 does not matter as long as the plain x is free.
  std::set<std::string> gap{"x-2"};
  EXPECT_EQ(WikiPlanner::_unique_id("x", gap), "x");

  EXPECT_EQ(WikiPlanner::_slug("App/Models_2"), "app-models-2");
  EXPECT_EQ(WikiPlanner::_slug("--!!--"), "page");
  // Different directories can share a slug, which is why slugs need _unique_id before they serve
  // as page ids.
  EXPECT_EQ(WikiPlanner::_slug("a_b"), WikiPlanner::_slug("a-b"));

  EXPECT_EQ(WikiPlanner::_extract_json_object("{\"pages\": []}"), (Json{{"pages", Json::array()}}));
  // The braces inside the string "}{" must not end the object, so the search cannot simply count
  // braces. The fence and the prose around it are ignored.
  EXPECT_EQ(WikiPlanner::_extract_json_object("Here:\n```json\n{\"a\": \"}{\", \"b\": {\"c\": 1}}\n```\nDone."),
            (Json{{"a", "}{"}, {"b", {{"c", 1}}}}));
  // {bad} starts like an object but does not parse, so the search goes on to the next opening
  // brace.
  EXPECT_EQ(WikiPlanner::_extract_json_object("noise {bad} then {\"ok\": true}"), (Json{{"ok", true}}));
  // Empty text, an array, plain prose and an object that is cut off all throw.
  for (const char* bad : {"", "[1, 2]", "no json", "{\"open\": "}) {
    EXPECT_THROW(WikiPlanner::_extract_json_object(bad), std::runtime_error) << bad;
  }
}

// ---- aspect detectors ---------------------------------------------------------------------

TEST(WikiPlanAspects, FilesOfTestsSettingsAndManifests) {
  PlanIndex index;
  index.files({"docs/testing/test-runner.py", "src/app.py", "src/user_test.go", "config.py", "app/Settings.PY",
               "config/loader.py", "src/config/loader.py", ".env.local", ".envrc", "Config/loader.py",
               "myconfig/loader.py"});
  // The manifests are written to disk but never put in the index, so _manifest_files has to look
  // at the project root itself. README.md is there as a name that is not a manifest.
  for (const char* name : {"Cargo.toml", "package.json", "README.md"}) write_file(index.root() / name, "x");
  // A directory with a manifest's name and a manifest in a subdirectory are two near misses: only
  // regular files directly at the root count.
  std::filesystem::create_directories(index.root() / "requirements.txt");
  write_file(index.root() / "backend" / "go.mod", "module x");
  PlanRig rig(index.repo(), index.root());
  WikiPlanner& p = *rig.planner;
  EXPECT_EQ(p._test_files(), (std::vector<std::string>{"docs/testing/test-runner.py", "src/user_test.go"}));
  // File names are matched without regard to case, as Settings.PY shows, but the directory must be
  // exactly config: Config/ and myconfig/ do not count, while src/config/ does. The result is in
  // byte order, so the dot files come first.
  EXPECT_EQ(p._config_files(), (std::vector<std::string>{".env.local", ".envrc", "app/Settings.PY", "config.py",
                                                         "config/loader.py", "src/config/loader.py"}));
  EXPECT_EQ(p._manifest_files(), (std::vector<std::string>{"Cargo.toml", "package.json"}));
  write_file(index.root() / "go.mod", "module x");
  EXPECT_EQ(p._manifest_files().size(), 2u);  // cached for the pass
  p.begin_pass();
  EXPECT_EQ(p._manifest_files().size(), 3u);
}

TEST(WikiPlanAspects, ComponentsEntryPointsErrorsAndEndpoints) {
  PlanIndex index;
  const int64_t api = index.component("api", "application");
  const int64_t tests = index.component("tests", "test");
  const int64_t only_tests = index.component("specs", "domain");
  index.component("empty");
  index.file("api/handlers.py", api);
  index.file("tests/test_api.py", tests);
  index.file("specs/a_test.py", only_tests);
  index.symbol("tests/test_api.py", "main");
  index.symbol("api/handlers.py", "Main");
  index.symbol("api/handlers.py", "main_loop");
  index.symbol("api/handlers.py", "ErrorHandler", "class");
  index.symbol("api/handlers.py", "ParseERROR", "function");
  int endpoint_calls = 0;
  // The source below holds this variable by reference, so a later assignment changes what the next
  // listing returns.
  Json endpoints = {{"endpoints", Json::array()}};
  WikiPlanSources sources{.endpoints = [&](int64_t limit) -> Json {
    ++endpoint_calls;
    // The planner needs to know only whether there is an endpoint, so it asks for one entry and no
    // more.
    EXPECT_EQ(limit, 1);
    return endpoints;
  }};
  PlanRig rig(index.repo(), index.root(), {}, sources);
  WikiPlanner& p = *rig.planner;
  const auto components = p._prod_components();
  // The layer "test", holding nothing but test files and holding no files at all each rule a
  // component out. With tests included, all four are returned, even the empty one.
  ASSERT_EQ(components.size(), 1u);
  EXPECT_EQ(components[0].name, "api");
  EXPECT_EQ(PlanRig(index.repo(), index.root(), {.include_tests = true}).planner->_prod_components().size(), 4u);
  EXPECT_TRUE(p._has_main_entry());  // found in a test file too
  // ErrorHandler has Error in the wrong place and ParseERROR is a function, so neither counts as
  // an exception class.
  EXPECT_FALSE(p._has_exceptions());
  index.symbol("api/handlers.py", "ValidationError", "class");
  // The new class is seen without a new pass, so this answer is looked up afresh, unlike the
  // endpoint answer checked next.
  EXPECT_TRUE(p._has_exceptions());
  EXPECT_FALSE(p._has_endpoints());
  endpoints = {{"endpoints", Json::array({{{"file", "api/handlers.py"}}})}};
  EXPECT_FALSE(p._has_endpoints());  // cached for the pass
  EXPECT_EQ(endpoint_calls, 1);
  p.begin_pass();
  EXPECT_TRUE(p._has_endpoints());

  // A failing endpoint listing is a false answer, kept for the pass.
  PlanRig failing(index.repo(), index.root(), {}, {.endpoints = [&](int64_t) -> Json {
                    ++endpoint_calls;
                    throw std::runtime_error("boom");
                  }});
  // The counter is shared with the first rig, so it goes back to zero. Two questions must then
  // cost one call, which shows that the failure itself is remembered.
  endpoint_calls = 0;
  EXPECT_FALSE(failing.planner->_has_endpoints());
  EXPECT_FALSE(failing.planner->_has_endpoints());
  EXPECT_EQ(endpoint_calls, 1);
}

// ---- flow anchoring ------------------------------------------------------------------------

TEST(WikiPlanFlows, WalkFromMainThenEndpoints) {
  PlanIndex index;
  const int64_t main_id = index.symbol("app/main.py", "main");
  const int64_t a = index.symbol("a/a.py", "A");
  const int64_t b = index.symbol("b/b.py", "B");
  const int64_t c = index.symbol("c/c.py", "C");
  const int64_t d = index.symbol("d/d.py", "D");
  const int64_t same = index.symbol("app/main.py", "helper");
  const int64_t typed = index.symbol("t/t.py", "T");
  // The calls run main, A, B, C, D. C is three calls away from main and D four, and the expected
  // list ends at C, so the walk is limited to a depth of three.
  index.call(main_id, a);
  index.call(main_id, same);
  // T is reached by a type reference alone. Its file must stay out, because the walk follows call
  // edges.
  index.call(main_id, typed, "type_reference");
  index.call(a, b);
  index.call(b, c);
  index.call(c, d);
  index.call(b, a);  // a cycle ends
  // The listing mixes a file the walk already found, an empty name, an entry that is not an object
  // and a path with a backslash. Just the last one adds something, as web/api.py, and it does so
  // without being in the index.
  Json endpoints = {{"endpoints", Json::array({{{"file", "a/a.py"}}, {{"file", ""}}, 7, {{"file", "web\\api.py"}}})}};
  WikiPlanSources sources{.endpoints = [&](int64_t) { return endpoints; }};
  PlanRig rig(index.repo(), index.root(), {}, sources);
  EXPECT_EQ(rig.planner->_flow_source_files(),
            (std::vector<std::string>{"app/main.py", "a/a.py", "b/b.py", "c/c.py", "web/api.py"}));

  // The entry's own file under an exclusion: its callees still count.
  write_steering(index.root(), "exclude_paths: [app]\n");
  // Steering is kept for the length of a pass, so the rewritten file takes effect after a new
  // begin_pass. The endpoints are emptied as well, so the next result comes from the call walk
  // alone.
  rig.planner->begin_pass();
  endpoints = {{"endpoints", Json::array()}};
  EXPECT_EQ(rig.planner->_flow_source_files(), (std::vector<std::string>{"a/a.py", "b/b.py", "c/c.py"}));
}

TEST(WikiPlanFlows, WideFanOutStopsAtEightFiles) {
  PlanIndex index;
  const int64_t main_id = index.symbol("main.py", "main");
  // Forty callees in forty files are far more than the page holds. Since the walk already fills
  // all eight places, the endpoint listing must not be asked at all.
  for (int i = 0; i < 40; ++i) index.call(main_id, index.symbol("f" + std::to_string(i) + "/x.py", "f"));
  int endpoint_calls = 0;
  PlanRig rig(index.repo(), index.root(), {}, {.endpoints = [&](int64_t) -> Json {
                ++endpoint_calls;
                return Json{{"endpoints", Json::array({{{"file", "api.py"}}})}};
              }});
  EXPECT_EQ(rig.planner->_flow_source_files().size(), 8u);
  EXPECT_EQ(endpoint_calls, 0);

  PlanIndex nothing;
  // An object without the "endpoints" key is treated as an empty listing, not as an error.
  PlanRig bare(nothing.repo(), nothing.root(), {}, {.endpoints = [](int64_t) { return Json::object(); }});
  EXPECT_TRUE(bare.planner->_flow_source_files().empty());
}

// ---- module planners ---------------------------------------------------------------------

TEST(WikiPlanModules, DirectoryPagesBudgetsAndTheCatchAll) {
  PlanIndex index;
  index.files({"big/1.py", "big/2.py", "big/3.py", "big/4.py", "big/5.py", "src/a.py", "src/b.py", "root.py",
               "root2.py", "a_b/x.py", "a-b/y.py", "additional/z.py"});
  PlanRig rig(index.repo(), index.root());
  WikiPlanner& p = *rig.planner;
  // A budget of zero or less gives no pages, not even a catch-all, so in these cases the files are
  // on no page.
  EXPECT_TRUE(p._plan_module_pages(0).empty());
  EXPECT_TRUE(p._plan_module_pages(-3).empty());

  const auto all = p._plan_module_pages(10);
  // Pages run from most files to fewest. Both src and the root are named core, and a_b and a-b
  // share a slug, so two ids get the suffix -2. Six groups fit into ten slots, so there is no
  // catch-all.
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"module-big", "module-core", "module-core-2", "module-a-b",
                                                   "module-a-b-2", "module-additional"}));
  EXPECT_EQ(all[0].importance, "high");  // five files
  EXPECT_EQ(all[0].topic, "big module responsibilities key classes functions 1.py 2.py 3.py 4.py 5.py");
  EXPECT_EQ(all[1].title, "core module");
  EXPECT_EQ(all[1].description, "The core module (2 files).");
  // A real directory called additional may own the id module-additional when there is no
  // catch-all. Code has to test the catch_all flag, not the id.
  EXPECT_EQ(all[5].catch_all, false);

  // The catch-all takes one of the three slots, leaving two for the largest groups, with 5 and 2
  // files. The other four groups hold 2 + 1 + 1 + 1 = 5 files.
  const auto three = p._plan_module_pages(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].page_id, "module-additional");
  EXPECT_TRUE(three[2].catch_all);
  EXPECT_EQ(three[2].importance, "low");
  EXPECT_EQ(three[2].source_files.size(), 5u);
  EXPECT_TRUE(std::is_sorted(three[2].source_files.begin(), three[2].source_files.end()));
  EXPECT_EQ(three[2].description, "Remaining modules and files (5 files).");

  // With a single slot the catch-all takes it, and all 12 files go there, because coverage matters
  // more than a page for the largest directory.
  const auto one = p._plan_module_pages(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].page_id, "module-additional");
  EXPECT_EQ(one[0].source_files.size(), 12u);
  EXPECT_TRUE(std::is_sorted(one[0].source_files.begin(), one[0].source_files.end()));
}

TEST(WikiPlanModules, VendoredMinifiedAndLocaleFilesEarnNoPage) {
  // The rule looks at whole directory names, in any case, and at minified file endings. A file
  // that merely bears such a name, like vendor.py or views/i18n.py, still counts as real code, and
  // so does the directory translation.
  const std::vector<std::pair<std::string, bool>> paths{
      {"static/admin/js/vendor/select2/i18n/de.js", true},
      {"conf/locale/de/formats.py", true},
      {"web/locales/en.ts", true},
      {"ui/l10n/fr.js", true},
      {"src/i18n/setup.ts", true},
      {"third_party/zlib/inflate.c", true},
      {"Vendor/lib.go", true},
      {"node_modules/left-pad/index.js", true},
      {"static/js/jquery.min.js", true},
      {"static/js/app-min.js", true},
      {"static/js/app.js", false},
      {"utils/translation/trans_real.py", false},
      {"views/i18n.py", false},
      {"domain/admin.py", false},
      {"vendor.py", false},
  };
  for (const auto& [path, unpaged] : paths) EXPECT_EQ(WikiPlanner::_earns_no_page(path), unpaged) << path;

  // Six locale files outrank every real directory by size, yet get no page:
  // the real directories get theirs, the locale files stay in the catch-all.
  PlanIndex index;
  std::vector<std::string> files{"forms/a.py", "forms/b.py", "http/a.py", "urls/a.py", "views/a.py", "views/vendor.py"};
  for (const char* lang : {"de", "fr", "it", "nl", "pl", "sv"}) files.push_back("js/i18n/" + std::string(lang) + ".js");
  index.files(files);
  PlanRig rig(index.repo(), index.root());
  WikiPlanner& p = *rig.planner;
  const auto pages = p._plan_module_pages(5);
  // Five slots give four real directories and the catch-all. Forms and views have two files each,
  // http and urls one, and equal counts come out here in name order.
  EXPECT_EQ(ids_of(pages), (std::vector<std::string>{"module-forms", "module-views", "module-http", "module-urls",
                                                     "module-additional"}));
  EXPECT_TRUE(pages.back().catch_all);
  EXPECT_EQ(pages.back().source_files.size(), 6u);
  // Too small a budget: the smallest real directories join them.
  const auto two = p._plan_module_pages(2);
  EXPECT_EQ(ids_of(two), (std::vector<std::string>{"module-forms", "module-additional"}));
  // Forms keeps its page. The 6 locale files are joined by 2 from views, 1 from http and 1 from
  // urls, which makes 10.
  EXPECT_EQ(two.back().source_files.size(), 10u);
}

TEST(WikiPlanModules, ReconciliationCoverageAndBudget) {
  PlanIndex index;
  std::vector<std::string> files;
  for (const char* dir : {"a", "b", "c", "d", "e"}) {
    for (int i = 0; i < 2; ++i) files.push_back(std::string(dir) + "/f" + std::to_string(i) + ".py");
  }
  index.files(files);
  PlanRig rig(index.repo(), index.root());
  WikiPlanner& p = *rig.planner;
  // Builds one proposed page. The paths are written last, over a copy of extra, so the other keys
  // are whatever the case supplies.
  auto page = [](std::vector<std::string> paths, Json extra = Json::object()) {
    Json out = extra;
    out["paths"] = std::move(paths);
    return out;
  };
  // Half of the tree covered: accepted, the rest goes to the catch-all.
  const Json half =
      Json::array({page({"a", "b/"}, {{"title", " Alpha "}, {"importance", "HIGH"}}),
                   page({"c\\f0.py"}, {{"id", "cid"}, {"description", "C one"}}), page({" d"}), page({"./e"}), 3});
  // a and b/ match 4 files and c\f0.py one more, which is 5 of 10 and just enough. " d" and "./e"
  // match nothing, since proposed paths are neither trimmed nor resolved, and the number 3 is
  // skipped.
  auto plans = p._reconcile_llm_plan(half, 5);
  // Page ids come from the directory of the files, never from the proposal: "cid" becomes a title
  // below because its page has none, not an id.
  EXPECT_EQ(ids_of(plans), (std::vector<std::string>{"module-a", "module-c", "module-additional"}));
  EXPECT_EQ(plans[0].title, "Alpha");
  EXPECT_EQ(plans[0].importance, "high");
  EXPECT_EQ(plans[0].description, "Alpha (4 files).");
  EXPECT_EQ(plans[1].title, "cid");
  EXPECT_EQ(plans[1].description, "C one");
  EXPECT_EQ(plans[1].source_files, (std::vector<std::string>{"c/f0.py"}));
  EXPECT_EQ(plans[2].source_files.size(), 5u);
  // 4 of 10: the directory plan instead.
  plans = p._reconcile_llm_plan(Json::array({page({"a", "b"})}), 5);
  EXPECT_EQ(plans, p._plan_module_pages(5));

  // The longest prefix wins; five pages with leftovers stay within a budget of 5.
  const Json five = Json::array({page({"a"}), page({"a/f1.py"}), page({"b"}), page({"c"}), page({"d"})});
  // a/f1.py goes to the page that names it, so the page for a keeps one file. Five pages and the
  // catch-all for e make six, one over budget. One of the two smallest pages gives way, and its
  // file joins the two leftovers from e.
  plans = p._reconcile_llm_plan(five, 5);
  ASSERT_EQ(plans.size(), 5u);
  EXPECT_TRUE(plans.back().catch_all);
  EXPECT_EQ(plans.back().source_files, (std::vector<std::string>{"a/f1.py", "e/f0.py", "e/f1.py"}));
  EXPECT_EQ(ids_of(plans),
            (std::vector<std::string>{"module-b", "module-c", "module-d", "module-a", "module-additional"}));
  // Every file once, and a budget of one leaves only the catch-all.
  plans = p._reconcile_llm_plan(five, 1);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].source_files.size(), 10u);
  // Pages without leftovers fill the budget exactly.
  const Json whole = Json::array({page({"a", "b", "c"}), page({"d", "e"})});
  // The two pages cover all ten files, so no slot is held back for a catch-all and both fit into a
  // budget of two.
  plans = p._reconcile_llm_plan(whole, 2);
  EXPECT_EQ(ids_of(plans), (std::vector<std::string>{"module-a", "module-d"}));
  EXPECT_FALSE(plans[1].catch_all);
}

// ---- decomposition and the plan -----------------------------------------------------------

TEST(WikiPlanDecompose, ChunksDirectoriesAndWholeFamilies) {
  PlanIndex index;
  PlanRig rig(index.repo(), index.root(), {.max_files_per_page = 40});
  // The number is padded to three digits so that text order equals number order; otherwise f10
  // would sort before f2 and the ranges would hold other files.
  auto flat = [](int n, const std::string& dir = "m") {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "/f%03d.py", i);
      out.push_back(dir + name);
    }
    return out;
  };
  auto module = [](std::string id, std::vector<std::string> files, bool catch_all = false) {
    PagePlan plan;
    plan.page_id = std::move(id);
    plan.title = "M";
    plan.level = "module";
    plan.importance = "high";
    plan.source_files = std::move(files);
    plan.catch_all = catch_all;
    return plan;
  };
  struct Case {
    int files;
    std::vector<std::string> children;
  };
  // The number of chunks is the file count divided by 40, rounded up, and the files are then
  // spread evenly. For 41 that is two chunks of 21 and 20, not 40 and 1; for 100 it is three
  // chunks of 34, 34 and 32.
  for (const Case& c : std::vector<Case>{{40, {}},
                                         {41, {"m-files-1-21", "m-files-22-41"}},
                                         {62, {"m-files-1-31", "m-files-32-62"}},
                                         {100, {"m-files-1-34", "m-files-35-68", "m-files-69-100"}}}) {
    const auto out = rig.planner->_decompose_oversized({module("m", flat(c.files))});
    ASSERT_EQ(out.size(), c.children.size() + 1) << c.files;
    EXPECT_EQ(out[0].children, c.children);
    if (c.children.empty()) continue;
    EXPECT_EQ(out[0].related_pages, c.children);
    // A split parent keeps no files of its own and only links to its children, so no file is on
    // both. The children take the parent's title as their section and inherit its importance.
    EXPECT_TRUE(out[0].source_files.empty());
    EXPECT_EQ(out[1].parent_section, "M");
    EXPECT_EQ(out[1].importance, "high");
  }
  const auto first = rig.planner->_decompose_oversized({module("m", flat(41))});
  EXPECT_EQ(first[1].title, "M: files 1-21");
  EXPECT_EQ(first[1].description, "M \xe2\x80\x94 files 1-21 (21 files).");
  // The topic names the first eight files of the chunk, not all 21, which keeps it short however
  // large the page is.
  EXPECT_EQ(
      first[1].topic,
      "M files 1-21 responsibilities key classes f000.py f001.py f002.py f003.py f004.py f005.py f006.py f007.py");

  // By directory: the root group is "core", a 300-file directory stays whole,
  // a colliding child id is numbered, the catch-all is never split.
  std::vector<std::string> mixed = flat(300, "src/big");
  mixed.push_back("top.py");
  const auto split = rig.planner->_decompose_oversized(
      {module("m-big", {"x.py"}), module("m", mixed), module("module-additional", flat(90), true)});
  // src/big would name its child m-big, but a page of the input has that id already. Ids must
  // therefore be checked against the whole plan, not just among the new children.
  EXPECT_EQ(ids_of(split), (std::vector<std::string>{"m-big", "m", "m-core", "m-big-2", "module-additional"}));
  EXPECT_EQ(split[3].source_files.size(), 300u);
  EXPECT_EQ(split[2].source_files, (std::vector<std::string>{"top.py"}));

  // A limit of zero acts as a limit of one: two files give two chunks instead of a division by
  // zero.
  PlanRig tiny(index.repo(), index.root(), {.max_files_per_page = 0});
  EXPECT_EQ(ids_of(tiny.planner->_decompose_oversized({module("m", {"d/b.py", "d/a.py"})})),
            (std::vector<std::string>{"m", "m-files-1-1", "m-files-2-2"}));
}

// The index is built once per suite and shared by its tests, so they may change nothing in it but
// the steering file, which TearDown removes. WikiPlanChat inherits the static set-up and builds
// its own index for its suite, which works because the tear-down deletes and clears the pointer.
class WikiPlanProject : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    index_ = new WikiGraphIndex();
    index_->write_project();
    // These files are written before index() so that they are part of it. README.md and
    // settings.py come back as the sources of the getting-started and configuration pages, and
    // StoreError is a class that _has_exceptions accepts.
    index_->write("README.md", "# Shop\n");
    index_->write("shop/config/settings.py", "DEBUG = True\n");
    index_->write("pyproject.toml", "[project]\nname = 'shop'\n");
    index_->write("shop/storage/errors.py", "class StoreError(Exception):\n    pass\n");
    index_->index();
  }
  static void TearDownTestSuite() {
    delete index_;
    index_ = nullptr;
  }
  void TearDown() override { std::filesystem::remove(steering_path(index_->root())); }
  static WikiGraphIndex* index_;
};
WikiGraphIndex* WikiPlanProject::index_ = nullptr;

TEST_F(WikiPlanProject, PlanOfTheIndexedProject) {
  PlanRig rig(index_->repo(), index_->root());
  const std::vector<PagePlan> plans = rig.planner->_plan_pages();
  std::vector<std::string> ids = ids_of(plans);
  const std::vector<std::string> head{"overview",    "architecture",  "getting-started", "api-endpoints",
                                      "data-models", "configuration", "dependencies",    "errors",
                                      "flows",       "examples"};
  ASSERT_GE(ids.size(), head.size());
  // The aspect pages stand in a fixed order at the front of the plan, which lets the checks below
  // address them by position.
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(head.size())), head)
      << kit::join(ids, ",");
  EXPECT_EQ(plans[2].source_files, (std::vector<std::string>{"README.md"}));
  EXPECT_EQ(plans[5].source_files, (std::vector<std::string>{"shop/config/settings.py"}));
  EXPECT_EQ(plans[7].level, "errors");
  EXPECT_EQ(plans[9].source_files, (std::vector<std::string>{"tests/test_repository.py"}));
  // The file of main() first, then what it calls.
  EXPECT_EQ(plans[8].source_files, (std::vector<std::string>{"shop/api/cli.py", "shop/api/handlers.py"}));
  // Module pages cover every production file exactly once, tests excluded.
  std::vector<std::string> covered;
  std::vector<std::string> module_ids;
  for (const PagePlan& plan : plans) {
    if (plan.level != "module") continue;
    module_ids.push_back(plan.page_id);
    covered.insert(covered.end(), plan.source_files.begin(), plan.source_files.end());
    EXPECT_EQ(plan.parent_section, "Components");
  }
  std::sort(covered.begin(), covered.end());
  std::vector<std::string> prod = rig.planner->_production_paths();
  std::sort(prod.begin(), prod.end());
  // The files were collected in a list, not a set, so a file on two module pages would show up as
  // a duplicate and fail the comparison.
  EXPECT_EQ(covered, prod);
  EXPECT_NE(std::find(module_ids.begin(), module_ids.end(), "module-shop-storage"), module_ids.end());
  // The overview and the architecture page link to the module pages in plan order, so their links
  // have to be set once the module pages are final.
  EXPECT_EQ(plans[0].related_pages, module_ids);
  EXPECT_EQ(plans[1].related_pages, module_ids);
  // The same index gives the same plan.
  PlanRig again(index_->repo(), index_->root());
  EXPECT_EQ(again.planner->_plan_pages(), plans);

  PlanRig concise(index_->repo(), index_->root(), {.view = "concise"});
  const auto short_plan = concise.planner->_plan_pages();
  EXPECT_EQ(ids_of(short_plan).size(), 3u + 3u);
  EXPECT_TRUE(short_plan.back().catch_all);

  PlanRig none(index_->repo(), index_->root(), {.max_pages = 0});
  EXPECT_TRUE(none.planner->_plan_pages().empty());
}

TEST_F(WikiPlanProject, TheCutKeepsFamiliesWholeAndTheCatchAll) {
  write_steering(index_->root(), "pages:\n- {id: Everything, paths: [shop/storage, shop/api]}\n");
  // 10 aspect pages, the owner page split in two, one directory page and the
  // catch-all: 15 pages for 13 slots.
  PlanRig rig(index_->repo(), index_->root(), {.max_pages = 13, .max_files_per_page = 1});
  const auto plans = rig.planner->_plan_pages();
  // A limit, not an exact count: the owner page goes together with its two children, which takes
  // 15 pages down to 12 and leaves one slot empty.
  EXPECT_LE(plans.size(), 13u);
  const std::vector<std::string> ids = ids_of(plans);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "custom-everything"), ids.end()) << kit::join(ids, ",");
  for (const std::string& id : ids) EXPECT_FALSE(id.starts_with("custom-everything-")) << id;
  ASSERT_FALSE(plans.empty());
  EXPECT_TRUE(plans.back().catch_all) << kit::join(ids, ",");
  // Links are checked against the final plan, because a link to a dropped page would lead nowhere.
  for (const std::string& id : plans[0].related_pages) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  }
  // The dropped family's files went to the catch-all: every production file
  // is still on a page.
  std::set<std::string> covered;
  for (const PagePlan& plan : plans) {
    if (plan.level == "module") covered.insert(plan.source_files.begin(), plan.source_files.end());
  }
  const auto& prod = rig.planner->_production_paths();
  EXPECT_EQ(covered, std::set<std::string>(prod.begin(), prod.end()));
  // The count in the text has to follow the files added by the cut, so the description must be
  // written again after they are merged in.
  EXPECT_EQ(plans.back().description,
            "Remaining modules and files (" + std::to_string(plans.back().source_files.size()) + " files).");

  // Without a catch-all of the planner's own, the cut makes one for what it drops.
  write_steering(index_->root(), "pages:\n- {id: Everything, paths: [shop]}\n");
  PlanRig tight(index_->repo(), index_->root(), {.max_pages = 12, .max_files_per_page = 1});
  const auto tight_plans = tight.planner->_plan_pages();
  ASSERT_EQ(tight_plans.size(), 12u) << kit::join(ids_of(tight_plans), ",");
  EXPECT_EQ(tight_plans[10].page_id, "module-core");
  EXPECT_TRUE(tight_plans[11].catch_all);
  EXPECT_EQ(tight_plans[11].source_files.size(), 11u);
  EXPECT_EQ(tight_plans[0].related_pages, (std::vector<std::string>{"module-core", "module-additional"}));

  PlanRig roomy(index_->repo(), index_->root(), {.max_pages = 40, .max_files_per_page = 1});
  const std::vector<std::string> all = ids_of(roomy.planner->_plan_pages());
  const auto parent = std::find(all.begin(), all.end(), "custom-everything");
  // Has to be an ASSERT: the next line reads the element after parent, which must not happen if
  // the page was not found.
  ASSERT_NE(parent, all.end());
  EXPECT_TRUE((parent + 1)->starts_with("custom-everything-"));
}

// ---- model-assisted planning ----------------------------------------------------------------

Json completion(const std::string& content) {
  return {{"model", "m"},
          {"choices", Json::array({{{"message", {{"content", content}}}, {"finish_reason", "stop"}}})},
          {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}};
}

class WikiPlanChat : public WikiPlanProject {
 protected:
  LLMConfig config() const {
    LLMConfig c;
    c.base_url = stub_.url("/v1");
    c.model = "m";
    c.api_key = "k";
    c.stream = false;
    // Without retries each planning call sends one request, so the request counts are exact and
    // the error reply leads to the fallback at once. Streaming is off because the stub answers
    // with one JSON body.
    c.max_retries = 0;
    c.timeout_s = 5;
    return c;
  }
  // Must be declared before client_: members are initialised in order of declaration, and
  // config(), which sets up the client, asks the stub for its address.
  HttpStub stub_;
  LLMClient client_{config()};
};

TEST_F(WikiPlanChat, DecisionSummaryAndReconciledReply) {
  // The model is used only if planning is set to it, a client is present, that client has a key,
  // and the pass is not an agent pass. Each of the checks down to the agent rig takes away one of
  // these.
  EXPECT_FALSE(PlanRig(index_->repo(), index_->root(), {}, {}, &client_).planner->_use_llm_planning());
  EXPECT_FALSE(PlanRig(index_->repo(), index_->root(), {.planning = "auto"}).planner->_use_llm_planning());
  LLMConfig unset = config();
  unset.api_key = "";
  LLMClient bare(unset);
  EXPECT_FALSE(PlanRig(index_->repo(), index_->root(), {.planning = "llm"}, {}, &bare).planner->_use_llm_planning());
  PlanRig agent(index_->repo(), index_->root(), {.planning = "llm"}, {}, &client_);
  agent.planner->begin_agent_pass();
  EXPECT_FALSE(agent.planner->_use_llm_planning());

  write_steering(index_->root(), "notes: [Group by layer]\n");
  PlanRig rig(index_->repo(), index_->root(), {.planning = "auto", .max_output_tokens = 321}, {}, &client_);
  EXPECT_TRUE(rig.planner->_use_llm_planning());
  const std::string summary = rig.planner->_build_structure_summary();
  EXPECT_TRUE(
      summary.starts_with("project: " + index_->root().filename().string() + "\ndirectories: 7, source files: 12\n\n"))
      << summary;
  EXPECT_NE(summary.find("\nshop/storage/  [4 files]: cache_db.py, errors.py, repository.py, schema.py\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("subsystem dependencies (a -> b means a depends on b):\napi -> engines\n"), std::string::npos)
      << summary;
  EXPECT_NE(summary.find("\nentry-point files: shop/api/cli.py"), std::string::npos) << summary;

  // The reply comes in a code fence and lists the data page first. It names no directory for
  // shop/config or src, whose files therefore have to turn up in the catch-all.
  stub_.push(StubReply::json(
      200, completion("```json\n{\"pages\": [{\"title\": \"Data layer\", \"importance\": \"high\", \"paths\": "
                      "[\"shop/storage\", \"shop/models\"]}, {\"title\": \"Service\", \"paths\": [\"shop/api\", "
                      "\"shop/engines\", \"shop/monitors\"]}]}\n```")));
  const auto pages = rig.planner->_plan_module_pages_llm(5);
  ASSERT_EQ(stub_.request_count(), 1u);
  const Json sent = stub_.requests()[0].json();
  // The limit sent is the planner's max_output_tokens, here an unusual number so that a default
  // cannot pass for it.
  EXPECT_EQ(sent["max_tokens"], 321);
  EXPECT_TRUE(sent.contains("response_format"));
  const std::string user = sent["messages"][1]["content"];
  EXPECT_NE(user.find("Repository-owner guidance (consider when grouping):"), std::string::npos);
  EXPECT_NE(user.find("- Group by layer"), std::string::npos);
  EXPECT_NE(user.find("Propose at most 5"), std::string::npos);
  EXPECT_NE(user.find("shop/storage/  [4 files]"), std::string::npos);
  // The planner sets its own order and ids and takes just the titles and grouping from the reply.
  // Ten of the 12 files are covered, well over the half that reconciliation asks for.
  EXPECT_EQ(ids_of(pages), (std::vector<std::string>{"module-shop-api", "module-shop-storage", "module-additional"}));
  EXPECT_EQ(pages[0].title, "Service");
  EXPECT_EQ(pages[1].title, "Data layer");
  EXPECT_EQ(pages[2].source_files, (std::vector<std::string>{"shop/config/settings.py", "src/app.py"}));
}

TEST_F(WikiPlanChat, UnusableRepliesFallBackToDirectories) {
  PlanRig rig(index_->repo(), index_->root(), {.planning = "llm"}, {}, &client_);
  // The plan by directory serves as the yardstick: every unusable reply must lead to exactly this
  // result for the same budget.
  const auto directory = rig.planner->_plan_module_pages(6);
  struct Case {
    StubReply reply;
    std::string reason;
  };
  const std::vector<Case> cases{
      {StubReply::json(200, completion("no json here")), "expected a JSON object"},
      {StubReply::json(200, completion("{\"pages\": []}")), "empty or malformed plan"},
      {StubReply::json(200, completion("{\"pages\": {\"a\": 1}}")), "empty or malformed plan"},
      {StubReply::json(200, completion("{\"other\": 1}")), "empty or malformed plan"},
      {StubReply::json(500, {{"error", "down"}}), ""},
  };
  for (const Case& c : cases) {
    PlanLog log;
    stub_.push(c.reply);
    EXPECT_EQ(rig.planner->_plan_module_pages_llm(6), directory);
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_TRUE(log.warnings()[0].starts_with("LLM structure planning failed (")) << log.warnings()[0];
    // The reason for the error status is left empty, and an empty string is found in any text, so
    // that case checks only the start of the message.
    EXPECT_NE(log.warnings()[0].find(c.reason), std::string::npos) << log.warnings()[0];
  }
  const size_t asked = stub_.request_count();
  // A budget of zero returns before the model is asked, so the request count must not move.
  EXPECT_TRUE(rig.planner->_plan_module_pages_llm(0).empty());
  EXPECT_EQ(stub_.request_count(), asked);
}

}  // namespace
}  // namespace zn::testing
