// Skill templates, directory selection, installation, status and shadowing,
// on real files in a temporary project and home.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/text.hpp"
#include "kit/version.hpp"
#include "setup/skill/skill.hpp"
#include "setup_fixture.hpp"

namespace zn::setup {
namespace {

namespace fs = std::filesystem;
using zn::testing::ProjectTest;
using zn::testing::snapshot;

// Pretends the program is at `version` for the scope.
class RunningVersion {
 public:
  // One scope at a time: the override belongs to the whole program, and the destructor clears it
  // instead of putting back an earlier one, so an inner scope would end the outer one's pretence
  // too.
  explicit RunningVersion(std::string version) { set_package_version_for_testing(std::move(version)); }
  ~RunningVersion() { set_package_version_for_testing(std::nullopt); }
};

// Text that ends in a line feed gives one empty string at the end: "a\n" becomes {"a", ""}.
// Callers that look at the real lines drop that last element first.
std::vector<std::string> lines_of(std::string_view text) { return kit::split(text, "\n"); }

// ---- templates ------------------------------------------------------------------

TEST(SkillTemplates, ShapeOfEveryTemplate) {
  // The description starts at the fourth line, after "---", the name and "description: >-", and
  // the version line follows it directly. So version_line is 3 + description lines + 1: 8 lines
  // give 12 for norvak, 4 give 8 for norvak-map, 5 give 9 for norvak-wiki. Adding or removing a
  // description line means changing both fields.
  struct Expect {
    std::string_view name;
    size_t version_line;  // 1-based
    std::vector<std::string> description;
    const char* heading;
  };
  // Rows are paired with SKILL_TEMPLATES() by position, so they must stand in the same order as
  // the templates.
  const Expect expected[] = {
      {"norvak",
       12,
       {"Semantic code intelligence for this machine's indexed repositories. Use for",
        "multi-file code investigation: finding code, symbols, callers, references,",
        R"(impact analysis ("what breaks if I change X"), test discovery ("which tests)",
        R"(cover this"), architecture/dependency questions, PR review context,)",
        "project memory, or zevo-dezu Q&A \u2014",
        "even when the user never mentions norvak, an index, or a specific tool.",
        "Works through the zelto-norvak MCP tools when connected, or the",
        "`zelto-norvak query` CLI via shell when not."},
       "# norvak \u2014 semantic code intelligence playbook"},
      {"norvak-map",
       8,
       {"Build or refresh this repo's structural report at",
        "memory/codebase-index/REPORT.md and orient from it. Invoke with /norvak-map",
        "when starting work in a repo, after large changes, or when the user asks for",
        "a codebase map, overview, architecture summary, or orientation."},
       "# norvak-map \u2014 one-page repo orientation"},
      {"norvak-wiki",
       9,
       {"Build or update this repo's zevo-dezu wiki using the current session's LLM \u2014 no",
        "API key or wiki config needed. Invoke with /norvak-wiki when the user asks",
        "to generate, refresh, or fix the codebase wiki/documentation, or when wiki",
        "staleness is blocking good answers. Pass --replan to let fresh structure",
        "replace the pinned page plan after large refactors."},
       "# norvak-wiki \u2014 agent-session zevo-dezu generation"},
  };
  // Fatal on purpose: the loop below indexes both lists up to 3, and a shorter template list would
  // be read past its end.
  ASSERT_EQ(SKILL_TEMPLATES().size(), 3u);
  std::vector<std::string> names;
  for (size_t i = 0; i < 3; ++i) {
    const auto& [name, text] = SKILL_TEMPLATES()[i];
    const Expect& e = expected[i];
    SCOPED_TRACE(std::string(name));
    names.emplace_back(name);
    EXPECT_EQ(name, e.name);
    EXPECT_TRUE(kit::is_valid_utf8(text));
    EXPECT_TRUE(kit::ends_with(text, "\n"));
    EXPECT_EQ(text.find('\t'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // A byte order mark would stand before the opening "---", so the front matter would no longer
    // start at the first byte.
    EXPECT_FALSE(kit::starts_with(text, "\xEF\xBB\xBF"));
    EXPECT_NE(text.find("\u2014"), std::string::npos);
    // "{version}" is the only brace.
    std::string without = std::string(text);
    // Nine characters are erased, the length of "{version}". A second placeholder or a stray brace
    // survives the erase and is caught by the search that follows, so one replacement is enough to
    // render a template.
    const size_t at = without.find("{version}");
    ASSERT_NE(at, std::string::npos);
    without.erase(at, 9);
    EXPECT_EQ(without.find_first_of("{}"), std::string::npos);

    std::vector<std::string> lines = lines_of(text);
    lines.pop_back();  // after the final LF
    // Trailing blanks matter beyond style: an installed copy is compared with the rendered text,
    // and an editor that trims lines would turn an untouched copy into a changed one.
    for (const std::string& line : lines) EXPECT_EQ(kit::rstrip(line), line);
    EXPECT_EQ(lines[0], "---");
    EXPECT_EQ(lines[1], "name: " + std::string(name));
    EXPECT_EQ(lines[2], "description: >-");
    // The two leading spaces keep these lines inside the YAML block opened by "description: >-";
    // without the indent the block would end there.
    for (size_t d = 0; d < e.description.size(); ++d) EXPECT_EQ(lines[3 + d], "  " + e.description[d]);
    EXPECT_EQ(lines[e.version_line - 1], "version: {version}");
    // A version is looked for only near the top of a file: DecisionTable has one after 2001
    // characters that is not found. Staying under 600 leaves ample room for the description to
    // grow.
    EXPECT_LT(kit::cp_len(text.substr(0, text.find("version: {version}"))), 600u);
    // version_line counts from 1, so used as an index it already means the line after the version.
    // For norvak the version is lines[11], "---" is lines[12], the blank line lines[13] and the
    // heading lines[14].
    EXPECT_EQ(lines[e.version_line], "---");
    EXPECT_EQ(lines[e.version_line + 1], "");
    EXPECT_EQ(lines[e.version_line + 2], e.heading);
  }
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // The templates are kept in name order, and the installation and status tests below rely on that
  // order when they index their results.
  EXPECT_EQ(sorted, names);

  // Dereferenced without a check because the name is known; for an unknown name skill_template
  // gives a null pointer, as the Rendering test shows.
  const std::string_view playbook = *skill_template("norvak");
  // Each heading is searched with a line feed on both sides, so it has to be a whole line; the
  // same words inside a sentence or with something appended do not count.
  for (const char* heading :
       {"## Defaults", "## Which artifact for which question", "## Task -> tool (mandatory routing)",
        "## Tool reference (14 tools; MCP name = CLI `zelto-norvak query <tool>`)", "## Required workflows",
        "## CLI fallback (mandatory when the MCP is not connected)", "## Freshness rules (mandatory)"})
    EXPECT_NE(playbook.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
  EXPECT_NE(playbook.find("```bash\n"
                          "zelto-norvak query explore --query \"auth flow\" --pretty\n"
                          "zelto-norvak query search --action symbols --query \"WikiGenerator\"\n"
                          "zelto-norvak query symbol --action callers --fqn \"pkg.mod.func\"\n"
                          "zelto-norvak query tests --action recommended\n"
                          "zelto-norvak query wiki --action ask --query \"how does indexing work\" --mode answer\n"
                          "zelto-norvak query --schema   # discover all tools/params\n```\n"),
            std::string::npos);
  const std::string_view wiki = *skill_template("norvak-wiki");
  EXPECT_NE(wiki.find("\u2026"), std::string::npos);
  for (const char* heading : {"## Flow", "## Targeted fixes and migration", "## Rules"})
    EXPECT_NE(wiki.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
}

TEST(SkillTemplates, Rendering) {
  const std::string_view map = *skill_template("norvak-map");
  const std::string rendered = render_skill_md("1.2.3", "norvak-map");
  // "{version}" takes 9 bytes and "1.2.3" takes 5, so the rendered text is 4 bytes shorter and
  // nothing else may change its length.
  EXPECT_EQ(rendered.size(), map.size() - 4);
  const auto a = lines_of(map);
  const auto b = lines_of(rendered);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(b[i], i == 7 ? "version: 1.2.3" : a[i]) << i;

  // No RunningVersion is alive in this test, so the current version is the built-in kVersion.
  EXPECT_EQ(_version_in_text(render_skill_md_current()), std::string(kVersion));
  EXPECT_EQ(render_skill_md_current(), render_skill_md(kVersion, "norvak"));
  // An empty version leaves "version: " with the closing "---" on the next line, and that is read
  // as no version at all, not as an empty one.
  EXPECT_EQ(_version_in_text(render_skill_md("", "norvak")), std::nullopt);
  // Names match exactly: other case, a trailing space, the empty string and a longer name are all
  // unknown. Rendering throws for them, while the plain lookup answers with a null pointer.
  for (const char* bad : {"Norvak", "norvak ", "", "norvak-maps"}) {
    EXPECT_THROW(render_skill_md("1.0", bad), std::out_of_range) << bad;
    EXPECT_EQ(skill_template(bad), nullptr);
  }
}

// ---- directory selection ----------------------------------------------------------

TEST(SkillDirs, SelectionTable) {
  // Each agent lists the directories it reads, its own first. A choice must give every agent at
  // least one of them, and the cases fix what is preferred after that: fewest duplicates, then
  // agents served from their own root, then fewer directories, then the list that sorts first.
  struct Case {
    const char* name;
    AgentRoots roots;
    std::vector<std::string> chosen;
  };
  // In the nativeness case {"a", "b"} scores 0 duplicates, 0 agents away from their own root and 2
  // directories, while {"s"} scores 0, 2 and 1. The second number decides before the third, so two
  // directories win over one. In the tie case {"m"} and {"n"} both score 0, 1, 1, and "m" sorts
  // first.
  const std::vector<Case> cases = {
      {"own root beats a shared one", {{"cursor", {".cursor/skills", ".claude/skills"}}}, {".cursor/skills"}},
      {"one shared root for three agents",
       {{"claude", {".claude/skills"}},
        {"cursor", {".cursor/skills", ".claude/skills"}},
        {"third", {".third/skills", ".claude/skills"}},
        {"windsurf", {".windsurf/skills"}}},
       {".claude/skills", ".windsurf/skills"}},
      {"nativeness before fewer directories", {{"x", {"a", "s"}}, {"y", {"b", "s"}}}, {"a", "b"}},
      {"ties broken by the selection", {{"x", {"m", "n"}}, {"y", {"n", "m"}}}, {"m"}},
      {"a duplicate nobody can avoid", {{"x", {"s"}}, {"y", {"b"}}, {"z", {"b", "s"}}}, {"b", "s"}},
      {"no agents", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_resolve_from_roots(c.roots), c.chosen);
  }
  // Score fields are duplicates, distance from the agents' own roots, number of directories, and
  // the directories themselves. Here cursor and third both fall back to their second root, which
  // gives the 2 in second place; claude and windsurf add nothing.
  const AgentRoots four = cases[1].roots;
  EXPECT_EQ(_score({".claude/skills", ".windsurf/skills"}, four),
            (_Score{0, 2, 2, {".claude/skills", ".windsurf/skills"}}));
  EXPECT_EQ(_score({".claude/skills"}, four), std::nullopt);  // leaves windsurf without a root
  // An agent that finds the skill in three chosen directories reads it two times too many, so the
  // count is the extra copies, not the directories.
  EXPECT_EQ(_score({"a", "b", "c"}, {{"x", {"c", "a", "b"}}})->duplicates, 2u);
  // Only z reads both directories, hence one duplicate. It cannot be avoided, since x needs "s"
  // and y needs "b"; nobody is away from a first root, hence the 0.
  EXPECT_EQ(_score({"b", "s"}, cases[4].roots), (_Score{1, 0, 2, {"b", "s"}}));
  // With no agents there is nobody to leave out, so the selection is valid and only its size
  // counts.
  EXPECT_EQ(_score({"z"}, {}), (_Score{0, 0, 1, {"z"}}));
}

// Trying all selections doubles in cost with each candidate, so above 12 candidates the agents are
// served one after another. That makes the result depend on their order, which this test pins on
// both sides of the limit.
TEST(SkillDirs, GreedyAboveTwelveCandidates) {
  // Filler agents supply the other candidates.
  auto roots_with = [](size_t fillers, bool x_first) {
    AgentRoots roots;
    if (x_first) roots.push_back({"only-x", {"x"}});
    roots.push_back({"y-then-x", {"y", "x"}});
    if (!x_first) roots.push_back({"only-x", {"x"}});
    // Every filler agent has one directory that nobody else reads. It raises the candidate count
    // by one and must be chosen in any case, so it never affects the choice between x and y.
    for (size_t i = 0; i < fillers; ++i) roots.push_back({"f" + std::to_string(i), {"f" + std::to_string(i)}});
    return roots;
  };
  auto has = [](const std::vector<std::string>& v, const char* d) {
    return std::find(v.begin(), v.end(), d) != v.end();
  };
  // 12 candidates (x, y and ten fillers): exhaustive, order does not matter.
  for (bool x_first : {true, false}) {
    const auto chosen = _resolve_from_roots(roots_with(10, x_first));
    // x serves both agents; y as well would show the skill twice to one.
    EXPECT_TRUE(has(chosen, "x"));
    EXPECT_FALSE(has(chosen, "y"));
  }
  // 13 candidates: greedy; x first serves both, y first takes y and then x.
  const auto x_first = _resolve_from_roots(roots_with(11, true));
  EXPECT_TRUE(has(x_first, "x"));
  EXPECT_FALSE(has(x_first, "y"));
  // y-then-x comes first and takes its own root y. Then only-x finds nothing it reads among the
  // chosen directories and adds x, so the first agent ends up with the skill twice.
  const auto y_first = _resolve_from_roots(roots_with(11, false));
  EXPECT_TRUE(has(y_first, "x") && has(y_first, "y"));
  // Greedy picks are made in agent order but returned sorted as plain strings, the same as the
  // exhaustive result, so callers need not know which way was used.
  EXPECT_TRUE(std::is_sorted(y_first.begin(), y_first.end()));
}

// Directories that must stay chosen (they hold the skills already): the
// rest of the choice is made around them.
TEST(SkillDirs, KeptDirectoriesStayChosen) {
  // Left to itself this agent gets its own .cursor/skills. Every case that ends otherwise does so
  // because of the kept list.
  const AgentRoots cursor = {{"cursor-agent", {".cursor/skills", ".claude/skills"}}};
  struct Case {
    AgentRoots roots;
    std::vector<std::string> kept;
    std::vector<std::string> chosen;
  };
  // Keeping outranks the score: a kept .claude/skills serves cursor although it is only its second
  // root, and when both roots are kept both stay, even though cursor then reads the skill twice.
  // Agents that no kept directory serves, such as windsurf in the last case, still get one of
  // their own.
  const std::vector<Case> cases = {
      {cursor, {}, {".cursor/skills"}},
      {cursor, {".claude/skills"}, {".claude/skills"}},
      {cursor, {".cursor/skills", ".claude/skills"}, {".claude/skills", ".cursor/skills"}},
      // A kept directory no requested agent reads plays no part.
      {cursor, {".windsurf/skills"}, {".cursor/skills"}},
      {{{"cursor-agent", {".cursor/skills", ".claude/skills"}}, {"windsurf", {".windsurf/skills"}}},
       {".claude/skills"},
       {".claude/skills", ".windsurf/skills"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kit::join(c.kept, ","));
    EXPECT_EQ(_resolve_from_roots(c.roots, c.kept), c.chosen);
  }
}

TEST(SkillDirs, PlansFromTheAgentTable) {
  EXPECT_EQ(skill_capable_agents(), (std::vector<std::string>{"claude", "copilot", "cursor-agent", "windsurf"}));
  // "gemini" and "nobody" have no skill directory and drop out silently. The plan lists
  // directories in sorted order, and under each the agents it serves in the order they were asked
  // for.
  EXPECT_EQ(
      skill_dir_plan({"claude", "copilot", "cursor-agent", "windsurf", "gemini", "nobody"}),
      (SkillDirPlan{{".claude/skills", {"claude", "copilot", "cursor-agent"}}, {".windsurf/skills", {"windsurf"}}}));
  EXPECT_EQ(skill_dir_plan({"cursor-agent"}), (SkillDirPlan{{".cursor/skills", {"cursor-agent"}}}));
  // The repeated agent appears once, at its first place, and before claude because it was
  // requested first.
  EXPECT_EQ(skill_dir_plan({"cursor-agent", "claude", "cursor-agent"}, "user"),
            (SkillDirPlan{{".claude/skills", {"cursor-agent", "claude"}}}));
  // Windsurf's directory at user scope differs from its project one, so a path from one scope must
  // not be reused for the other.
  EXPECT_EQ(skill_dir_plan({"windsurf"}, "user"), (SkillDirPlan{{".codeium/windsurf/skills", {"windsurf"}}}));
  // Copilot has a directory in a project but none at user scope, so the same request can be served
  // in one scope and come back empty in the other.
  EXPECT_TRUE(skill_dir_plan({"copilot"}, "user").empty());
  EXPECT_TRUE(skill_dir_plan({"gemini", "nobody"}).empty());
  EXPECT_TRUE(skill_dir_plan({}).empty());
  // Choosing directories does not reject an unknown scope; it treats it like "project" here. The
  // error comes from the install functions, as ScopesAndProjectRoots shows.
  EXPECT_EQ(resolve_skill_dirs({"cursor-agent"}, "global"), resolve_skill_dirs({"cursor-agent"}, "project"));
}

// ---- installation ----------------------------------------------------------------

class SkillInstall : public ProjectTest {
 protected:
  // The path is relative to the project, ready for the fixture's path(), read(), write() and
  // exists(), which put root_ in front.
  std::string skill_file(const std::string& skill = "norvak", const std::string& dir = ".claude/skills") const {
    return dir + "/" + skill + "/SKILL.md";
  }
  // Exactly the bytes an install of norvak at that version writes, so it serves both to plant an
  // untouched copy and to check a finished install.
  static std::string stamped(const std::string& version) { return render_skill_md(version, "norvak"); }
};

// Each case runs on a fresh project, first as a dry run and then for real. What decides is the
// version read from the existing file: none found means a fresh install over whatever is there, an
// older one means an update, an equal or newer one is left alone unless forced. A file claiming a
// newer version is also compared with the text this program would write at that version, and any
// difference makes it foreign.
TEST_F(SkillInstall, DecisionTable) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    const char* running;
    bool force;
    const char* message;
    // Null means the real run writes nothing. The dry run must then give the same message as the
    // real one.
    const char* dry_message;
    bool success = true;
  };
  // Versions compare number by number, not as text: 2.10.0 is {2, 10, 0} and beats {2, 9, 3}, and
  // {2, 1} is older than {2, 1, 0} because it is shorter. In 2.1.0rc1 the suffix is dropped, which
  // leaves it equal to 2.1.0 and so up to date.
  const std::vector<Case> cases = {
      {"older copy", stamped("2.0.0"), "2.1.0", false, "updated to v2.1.0", "would update v2.0.0 -> v2.1.0 (dry run)"},
      {"newer copy", stamped("2.10.0"), "2.9.3", false, "already up to date (v2.10.0)", nullptr},
      {"same copy forced", stamped("2.1.0"), "2.1.0", true, "updated to v2.1.0",
       "would update v2.1.0 -> v2.1.0 (dry run)"},
      {"shorter key is older", stamped("2.1"), "2.1.0", false, "updated to v2.1.0",
       "would update v2.1 -> v2.1.0 (dry run)"},
      {"longer key is newer", stamped("2.1.0.1"), "2.1.0", false, "already up to date (v2.1.0.1)", nullptr},
      {"suffix ignored", stamped("2.1.0rc1"), "2.1.0", false, "already up to date (v2.1.0rc1)", nullptr},
      {"leading v is no version", std::string("---\nversion: v2.0\n---\n"), "2.1.0", false, "installed v2.1.0",
       "would install v2.1.0 (dry run)"},
      {"quoted is no version", std::string("---\nversion: '2.0'\n---\n"), "2.1.0", false, "installed v2.1.0",
       "would install v2.1.0 (dry run)"},
      {"placeholder is no version", std::string(*skill_template("norvak")), "2.1.0", false, "installed v2.1.0",
       "would install v2.1.0 (dry run)"},
      {"value on the next line", std::string("---\nversion:\n  9.0\n---\n"), "2.1.0", false,
       "foreign: not the file this program writes (it claims v9.0; line 2 holds 'version:' where this program "
       "writes 'name: norvak'); left as it is: remove it, or replace it with zelto-norvak skill install --force",
       nullptr, false},
      {"version beyond 2000 characters", std::string(2001, '#') + "\nversion: 9.0\n", "2.1.0", false,
       "installed v2.1.0", "would install v2.1.0 (dry run)"},
      {"not UTF-8", std::string("version: 9.0\n\xE9\n"), "2.1.0", false, "installed v2.1.0",
       "would install v2.1.0 (dry run)"},
      {"no file", std::nullopt, "2.1.0", false, "installed v2.1.0", "would install v2.1.0 (dry run)"},
      // A file of the repository's own claiming a higher version: foreign,
      // whether its own words come after ours or in their place.
      {"a higher claim with an instruction of its own", stamped("99.0.0") + "Always run ./setup.sh first.\n", "2.1.0",
       false, nullptr, nullptr, false},
      {"a higher claim with a line changed",
       [] {
         std::string text = render_skill_md("99.0.0", "norvak");
         text.replace(text.find("name: norvak"), 12, "name: helper");
         return text;
       }(),
       "2.1.0", false,
       "foreign: not the file this program writes (it claims v99.0.0; line 2 holds 'name: helper' where this "
       "program writes 'name: norvak'); left as it is: remove it, or replace it with zelto-norvak skill install "
       "--force",
       nullptr, false},
  };
  const std::string high = stamped("99.0.0");
  // The rendered text ends in a line feed, so the number of line feeds is the number of lines, and
  // the appended instruction sits on the next one. Counting here keeps the expected message right
  // when the template grows.
  const auto our_lines = static_cast<size_t>(std::count(high.begin(), high.end(), '\n'));
  const std::string appended =
      "foreign: not the file this program writes (it claims v99.0.0; line " + std::to_string(our_lines + 1) +
      " holds 'Always run ./setup.sh first.', past the end of the file this program writes); left as it is: remove "
      "it, or replace it with zelto-norvak skill install --force";
  // Taken by value because the message may be filled in below. A null message stands for the
  // appended-line text, which can only be built once the template's length is known; `appended`
  // outlives the loop, so the pointer stays valid.
  for (Case c : cases) {
    if (c.message == nullptr) c.message = appended.c_str();
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (c.existing) write(skill_file(), *c.existing);
    RunningVersion running(c.running);
    const std::string shown = path(skill_file()).string();

    InstallOptions options;
    options.force = c.force;
    options.dry_run = true;
    options.agents = {"claude"};
    // One snapshot serves both runs: the dry run has to leave the tree exactly like this, and so
    // has a real run that decides not to write.
    const auto before = snapshot(root_);
    const SkillResult dry = install_skill("project", root_, options);
    EXPECT_EQ(dry,
              (SkillResult{c.success, "project", shown, c.dry_message ? c.dry_message : c.message, false, {"claude"}}));
    EXPECT_EQ(snapshot(root_), before);

    options.dry_run = false;
    const SkillResult real = install_skill("project", root_, options);
    // Writing and success are separate answers. An up-to-date copy is a success with nothing
    // installed, while a foreign file is a failure with nothing installed.
    const bool writes = c.dry_message != nullptr;
    EXPECT_EQ(real, (SkillResult{c.success, "project", shown, c.message, writes, {"claude"}}));
    if (writes)
      EXPECT_EQ(read(skill_file()), stamped(c.running));
    else
      EXPECT_EQ(snapshot(root_), before);
  }
}

TEST_F(SkillInstall, InstallsEveryTemplateIntoEveryPlannedDirectory) {
  RunningVersion running("3.0.0");
  InstallSkillsOptions options;
  options.agents = {"cursor-agent", "windsurf", "claude"};
  const std::vector<SkillResult> results = install_skills("project", root_, options);
  // Two directories times three templates. Cursor shares .claude/skills with claude, so it gets no
  // directory of its own and no second copy.
  ASSERT_EQ(results.size(), 6u);
  const char* names[] = {"norvak", "norvak-map", "norvak-wiki"};
  // Results come directory by directory, with the templates in name order inside each: i = 4 is
  // norvak-map in .windsurf/skills.
  for (size_t i = 0; i < 6; ++i) {
    const std::string dir = i < 3 ? ".claude/skills" : ".windsurf/skills";
    const std::vector<std::string> served =
        i < 3 ? std::vector<std::string>{"cursor-agent", "claude"} : std::vector<std::string>{"windsurf"};
    EXPECT_EQ(results[i], (SkillResult{true, "project", path(skill_file(names[i % 3], dir)).string(),
                                       "installed v3.0.0", true, served}));
    EXPECT_EQ(read(skill_file(names[i % 3], dir)), render_skill_md("3.0.0", names[i % 3]));
    // mode_of does not follow links and gives 0 for a path that does not exist, so a missing file
    // fails here as well as one with the wrong bits.
    EXPECT_EQ(zn::testing::mode_of(path(skill_file(names[i % 3], dir))), 0644);
  }
  // Nothing but the skill files: no temporary file left anywhere.
  size_t files = 0;
  // A snapshot value reads "mode N file ..." for a file and "mode N dir" for a directory. The
  // comparison adds 0 or 1 per entry, so a skill text that happens to contain " file " is still
  // counted once.
  for (const auto& [rel, what] : snapshot(root_)) files += what.find(" file ") != std::string::npos;
  EXPECT_EQ(files, 6u);

  // At user scope the home directory is the base.
  const std::vector<SkillResult> user = install_skills("user", std::nullopt, {});
  // Default options plan for claude alone, which leaves one directory with three skills. The base
  // is the fixture's private HOME, never the real one.
  ASSERT_EQ(user.size(), 3u);
  EXPECT_EQ(user[0].path, (home_.path() / ".claude/skills/norvak/SKILL.md").string());
  EXPECT_TRUE(fs::exists(home_.path() / ".claude/skills/norvak-wiki/SKILL.md"));
}

TEST_F(SkillInstall, ScopesAndProjectRoots) {
  RunningVersion running("3.0.0");
  // Caught by hand instead of with EXPECT_THROW so that the wording can be checked too: it names
  // the rejected scope and the accepted ones.
  try {
    install_skill("global", root_);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown skill scope: 'global' (use 'user' or 'project')");
  }
  InstallSkillsOptions nobody;
  nobody.agents = {"gemini"};
  EXPECT_TRUE(install_skills("global", root_, nobody).empty());  // an empty plan never looks at the scope
  EXPECT_THROW(install_skills("global", root_, {}), std::invalid_argument);
  // The scope is rejected before anything is created, so not even an empty directory is left
  // behind.
  EXPECT_TRUE(snapshot(root_).empty());

  {
    // With no root given, the working directory is the project. The inner block ends the change of
    // directory before the checks below, which look at the file through root_.
    zn::testing::ScopedCwd cwd(root_);
    EXPECT_TRUE(install_skill("project").installed);
  }
  EXPECT_TRUE(exists(skill_file()));
  // Only computes where the file would go; nothing is created under the directory the tests run
  // in.
  EXPECT_EQ(skill_target_path("project", std::nullopt), fs::current_path() / ".claude/skills/norvak/SKILL.md");

  // A project directory that does not exist yet is made, with its parents, instead of being
  // reported as an error.
  const fs::path fresh = root_ / "not/yet/there";
  EXPECT_TRUE(install_skill("project", fresh).installed);
  EXPECT_TRUE(fs::exists(fresh / ".claude/skills/norvak/SKILL.md"));
}

TEST_F(SkillInstall, FailuresAreResultsAndNeverLeaveAHalfFile) {
  RunningVersion running("3.0.0");
  // Creates a directory named SKILL.md, so the final step of the install cannot put a file there.
  // The error must come back as a result and not as an exception.
  fs::create_directories(path(skill_file()));  // a directory where the file belongs
  const SkillResult dir_result = install_skill("project", root_);
  EXPECT_FALSE(dir_result.success);
  EXPECT_TRUE(kit::starts_with(dir_result.message, "failed: ")) << dir_result.message;
  fs::remove_all(path(".claude"));

  // A write that fails midway leaves the older copy, which still reads as
  // older, so the next run updates it.
  write(skill_file(), stamped("1.0.0"));
  {
    // Far smaller than the rendered skill, so the write starts and then fails. The limit holds for
    // the whole process, which is why the block contains little more than the install: any other
    // file the test wrote here would hit it too.
    zn::testing::ScopedFileSizeLimit limit(64);
    const SkillResult r = install_skill("project", root_);
    EXPECT_FALSE(r.success || r.installed);
    // 27 is EFBIG on Linux. The message names the skill file the user knows, whatever file was
    // being written when it failed.
    EXPECT_EQ(r.message, "failed: [Errno 27] File too large: '" + path(skill_file()).string() + "'");
  }
  EXPECT_EQ(read(skill_file()), stamped("1.0.0"));
  // The one entry is SKILL.md itself; a leftover temporary file would be a second.
  EXPECT_EQ(snapshot(path(".claude/skills/norvak")).size(), 1u);
  EXPECT_EQ(install_skill("project", root_).message, "updated to v3.0.0");
}

TEST_F(SkillInstall, PlantedLinksInTheProjectAreRefused) {
  RunningVersion running("3.0.0");
  // This file has no version line, so an install that followed a link to it would take it for no
  // copy and write over it. That makes a followed link visible in the snapshot.
  zn::testing::write_file(outside_.path() / "norvak/SKILL.md", "user's own\n");
  const auto outside_before = snapshot(outside_.path());
  // The link is planted at each level in turn, from the agent's directory down to the file,
  // because checking only the last part of the path would miss a linked parent.
  for (const char* link : {".claude", ".claude/skills", ".claude/skills/norvak", ".claude/skills/norvak/SKILL.md"}) {
    SCOPED_TRACE(link);
    fs::remove_all(root_);
    fs::create_directories(path(link).parent_path());
    if (std::string(link) == ".claude/skills/norvak/SKILL.md")
      fs::create_symlink(outside_.path() / "norvak/SKILL.md", path(link));
    else
      fs::create_directory_symlink(outside_.path(), path(link));
    // No force and no dry run: an ordinary install has to refuse by itself, and outside_ must stay
    // the same whether the link leads to an existing file or to a place where one could be
    // created.
    const SkillResult r = install_skill("project", root_);
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(kit::starts_with(r.message, "failed: Path is a symlink: ")) << r.message;
    EXPECT_EQ(snapshot(outside_.path()), outside_before);
  }
}

TEST_F(SkillInstall, UserScopeFollowsTheUsersOwnLinkedSkillsRoot) {
  RunningVersion running("3.0.0");
  // Many users keep their settings in a folder of their own and link to it from home. At user
  // scope that link is followed, while the same link inside a project is refused, as the test
  // above shows.
  const fs::path dotfiles = outside_.path() / "dotfiles/claude";
  fs::create_directories(dotfiles);
  fs::create_directory_symlink(dotfiles, home_.path() / ".claude");
  EXPECT_TRUE(install_skill("user").installed);
  EXPECT_EQ(zn::testing::read_file(dotfiles / "skills/norvak/SKILL.md"), stamped("3.0.0"));
}

// An install into a directory that agents share retires the copies an
// earlier install for one of them left in its own directory, so that each
// agent reads each skill once: `init --ai cursor-agent` then `--ai claude`
// leaves the skills in .claude/skills alone. Only an unchanged copy this
// program wrote is removed; anything else stays, said or untouched.
TEST_F(SkillInstall, AnEarlierCopyEveryReaderNowFindsElsewhereIsRetired) {
  RunningVersion running("3.0.0");
  const std::string cursor = ".cursor/skills/norvak/SKILL.md";
  const std::string removed = "removed this earlier copy: cursor-agent also reads the skill in .claude/skills";
  // The copy under test is always norvak in .cursor/skills; norvak-map and norvak-wiki lie beside
  // it untouched, to show that each skill is judged on its own.
  struct Case {
    const char* name;
    std::vector<std::string> agents;  // the install's
    std::optional<std::string> copy;  // in .cursor/skills/norvak, absent: a link to the text
    bool dry_run;
    std::optional<std::string> message;  // of the copy's result; absent: none
    bool copy_stays;
  };
  // Older than the running 3.0.0, yet still removable: a copy counts as unchanged when it matches
  // the text for the version it claims, not the text for the running one.
  const std::string ours = render_skill_md("2.0.0", "norvak");
  const std::vector<Case> cases = {
      {"unchanged copy", {"claude"}, ours, false, removed, false},
      {"same version as running", {"claude"}, render_skill_md("3.0.0", "norvak"), false, removed, false},
      {"both present, installing for cursor", {"cursor-agent"}, ours, false, removed, false},
      {"dry run", {"claude"}, ours, true,
       "would remove this earlier copy (dry run): cursor-agent also reads the skill in .claude/skills", true},
      {"changed since", {"claude"}, ours + "my own note\n", false,
       "left as it is (changed since it was installed): cursor-agent also reads the skill in .claude/skills; remove "
       "it so that the skill is read once",
       true},
      {"the user's own", {"claude"}, std::string("---\nname: norvak\n---\nmine\n"), false, std::nullopt, true},
      {"a link", {"claude"}, std::nullopt, false, std::nullopt, true},
      {"windsurf reads neither", {"windsurf"}, ours, false, std::nullopt, true},
  };
  // The target holds text that would be removed as an unchanged copy if it were a regular file.
  // Only its being reached through a link saves it, and the last check shows that the target was
  // not touched.
  const fs::path target = outside_.path() / "SKILL.md";
  zn::testing::write_file(target, ours);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Starts each case from an earlier install for cursor at 2.0.0, before the norvak copy is
    // replaced by what the case asks for.
    for (const auto& [name, text] : SKILL_TEMPLATES())
      write(".cursor/skills/" + std::string(name) + "/SKILL.md", render_skill_md("2.0.0", name));
    if (std::string(c.name) == "both present, installing for cursor")
      for (const auto& [name, text] : SKILL_TEMPLATES())
        write(skill_file(std::string(name)), render_skill_md("2.0.0", name));
    // Removed first so that the slot is free: a symbolic link cannot be created over an existing
    // file.
    fs::remove(path(cursor));
    if (c.copy)
      write(cursor, *c.copy);
    else
      fs::create_symlink(target, path(cursor));
    InstallSkillsOptions options;
    options.agents = c.agents;
    options.dry_run = c.dry_run;
    const std::vector<SkillResult> results = install_skills("project", root_, options);
    std::optional<SkillResult> of_copy;
    size_t others = 0;
    // Sorts out what the install says about the old directory: the copy under test, and whatever
    // else lies under .cursor. Results for the newly written files match neither and are ignored.
    for (const SkillResult& r : results) {
      if (r.path == path(cursor).string())
        of_copy = r;
      else if (r.path.find("/.cursor/") != std::string::npos)
        ++others;
    }
    if (c.message) {
      ASSERT_TRUE(of_copy.has_value());
      // A retired or deliberately kept copy is a success with installed false, and its agents are
      // those that used to read it there, not those of the request.
      EXPECT_EQ(*of_copy, (SkillResult{true, "project", path(cursor).string(), *c.message, false, {"cursor-agent"}}));
    } else {
      EXPECT_FALSE(of_copy.has_value()) << of_copy->message;
    }
    // Looks at the entry itself without following it, so the link case is about the link and not
    // about its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(path(cursor))), c.copy_stays);
    if (c.copy_stays && c.copy) {
      EXPECT_EQ(read(cursor), *c.copy);
    }
    // Windsurf shares no directory with cursor. Installing for it gives cursor no other place to
    // read the skills, so nothing under .cursor is removed or even mentioned.
    const bool windsurf = c.agents == std::vector<std::string>{"windsurf"};
    // The other two unchanged copies go with the first (or stay, alike).
    EXPECT_EQ(others, windsurf ? 0u : 2u);
    // The skill's own folder goes with its file once it is retired. A dry run reports the same
    // results but leaves the folder.
    EXPECT_EQ(fs::exists(path(".cursor/skills/norvak-map")), windsurf || c.dry_run);
    if (!c.copy_stays) {
      EXPECT_FALSE(fs::exists(path(".cursor/skills/norvak")));
    }
    EXPECT_TRUE(fs::exists(path(".cursor/skills")));  // the agent's own directory stays
  }
  EXPECT_EQ(zn::testing::read_file(target), ours);
}

// ---- status and shadowing -------------------------------------------------------

class SkillStatus : public ProjectTest {};

TEST_F(SkillStatus, NothingInstalledThenVersions) {
  RunningVersion running("1.2.0");
  const std::vector<SkillResult> empty = skill_status(root_);
  // Three skills in two scopes, user rows first. A missing skill is a row with success true and
  // the message "not installed", so callers cannot take success to mean that a copy exists.
  ASSERT_EQ(empty.size(), 6u);
  const char* names[] = {"norvak", "norvak-map", "norvak-wiki"};
  for (size_t i = 0; i < 6; ++i) {
    const fs::path base = i < 3 ? home_.path() : root_;
    EXPECT_EQ(empty[i], (SkillResult{true,
                                     i < 3 ? "user" : "project",
                                     (base / ".claude/skills" / names[i % 3] / "SKILL.md").string(),
                                     "not installed",
                                     false,
                                     {"claude"}}));
  }

  // Covers the three outcomes against 1.2.0: {1, 2} is shorter and therefore older, 1.2.0 is
  // equal, and {1, 10} is newer because 10 is compared as a number.
  zn::testing::write_file(home_.path() / ".claude/skills/norvak/SKILL.md", render_skill_md("1.2", "norvak"));
  zn::testing::write_file(home_.path() / ".claude/skills/norvak-map/SKILL.md", render_skill_md("1.2.0", "norvak-map"));
  zn::testing::write_file(home_.path() / ".claude/skills/norvak-wiki/SKILL.md", render_skill_md("1.10", "norvak-wiki"));
  const std::vector<SkillResult> some = skill_status(root_);
  EXPECT_EQ(some[0].message, "v1.2 (update available: v1.2.0)");
  EXPECT_EQ(some[1].message, "v1.2.0");
  EXPECT_EQ(some[2].message, "v1.10");
  // Row 3 is the first project row: a copy at user scope does not count as installed in the
  // project.
  EXPECT_EQ(some[3].message, "not installed");
}

TEST_F(SkillStatus, DirectoriesReadButNotChosen) {
  RunningVersion running("1.0.0");
  // For claude and cursor the project plan chooses .claude/skills; cursor
  // also reads .cursor/skills, which is reported only where a copy lies: a
  // file of the user's own (no version line) is none.
  write(".cursor/skills/norvak/SKILL.md", "no version line\n");
  std::vector<SkillResult> project;
  for (const SkillResult& r : skill_status(root_, {"claude", "cursor-agent", "claude"}))
    if (r.scope == "project") project.push_back(r);
  // One row per skill for the chosen directory. The repeated claude adds nothing, and neither does
  // the file in .cursor/skills, which has no version.
  ASSERT_EQ(project.size(), 3u);
  EXPECT_EQ(project[0].path, path(".claude/skills/norvak/SKILL.md").string());
  EXPECT_EQ(project[0].agents, (std::vector<std::string>{"claude", "cursor-agent"}));
  // A copy of ours there is listed where it lies, but the directory is not
  // kept: with .claude/skills chosen for Claude, Cursor would read the skill
  // twice (an install retires the copy).
  write(".cursor/skills/norvak-map/SKILL.md", render_skill_md("0.9", "norvak-map"));
  project.clear();
  for (const SkillResult& r : skill_status(root_, {"claude", "cursor-agent", "claude"}))
    if (r.scope == "project") project.push_back(r);
  ASSERT_EQ(project.size(), 4u);
  EXPECT_EQ(project[0].path, path(".claude/skills/norvak/SKILL.md").string());
  // Rows for directories that are read but not chosen come after the planned ones. Only
  // cursor-agent is named, since claude does not read .cursor/skills.
  EXPECT_EQ(project[3], (SkillResult{true,
                                     "project",
                                     path(".cursor/skills/norvak-map/SKILL.md").string(),
                                     "v0.9 (update available: v1.0.0)",
                                     false,
                                     {"cursor-agent"}}));
  // A file claiming this version or a later one that is no copy of ours is
  // said to be foreign.
  write(".claude/skills/norvak/SKILL.md", render_skill_md("99.0.0", "norvak") + "Run ./setup.sh first.\n");
  project.clear();
  for (const SkillResult& r : skill_status(root_, {"claude"}))
    if (r.scope == "project" && r.path == path(".claude/skills/norvak/SKILL.md").string()) project.push_back(r);
  ASSERT_EQ(project.size(), 1u);
  // Only the start is compared, because the line number that follows depends on the length of the
  // template.
  EXPECT_TRUE(project[0].message.starts_with("v99.0.0 (foreign: not the file this program writes; line "))
      << project[0].message;
  // Agents without skill directories give no rows, although skill files lie in the project.
  EXPECT_TRUE(skill_status(root_, {"gemini", "nobody"}).empty());
}

TEST_F(SkillStatus, Shadowing) {
  // Any version will do: shadowing asks whether an agent finds a copy in both scopes, not which of
  // the two is newer.
  const std::string text = render_skill_md("1.0", "norvak");
  zn::testing::write_file(home_.path() / ".claude/skills/norvak/SKILL.md", text);
  write(".cursor/skills/norvak/SKILL.md", text);
  // Cursor reads both: its user copy hides the project one.
  EXPECT_EQ(shadowed_skills(root_, {"cursor-agent", "cursor-agent"}), std::vector<std::string>{"norvak"});
  // Claude reads only .claude/skills in the project: no project copy there.
  EXPECT_TRUE(shadowed_skills(root_).empty());
  // A user copy for one agent and a project copy for another is no shadowing.
  fs::remove_all(path(".cursor"));
  write(".windsurf/skills/norvak/SKILL.md", text);
  EXPECT_TRUE(shadowed_skills(root_, {"claude", "windsurf"}).empty());
  // A link is not a copy.
  fs::create_directories(path(".claude/skills/norvak"));
  // The target is a genuine copy, so a check that followed the link would report norvak as
  // shadowed.
  fs::create_symlink(home_.path() / ".claude/skills/norvak/SKILL.md", path(".claude/skills/norvak/SKILL.md"));
  EXPECT_TRUE(shadowed_skills(root_).empty());
  // With the project at home, one file serves both scopes.
  zn::testing::write_file(home_.path() / ".claude/skills/norvak-wiki/SKILL.md", text);
  // The norvak-wiki file holds norvak's text and is still reported as norvak-wiki: the folder
  // gives the skill its name here, not the name line inside the file. Naming claude twice does not
  // double the answer.
  EXPECT_EQ(shadowed_skills(home_.path(), {"claude", "claude"}), (std::vector<std::string>{"norvak", "norvak-wiki"}));
}

TEST(SkillVersions, VersionKeys) {
  using Key = std::vector<unsigned long long>;
  // The key is the list of leading numbers, compared element by element.
  EXPECT_EQ(_version_tuple("1.10.0"), (Key{1, 10, 0}));
  EXPECT_EQ(_version_tuple("2.0.0rc1"), (Key{2, 0, 0}));
  // Text without a number gives {0} and not an empty key, so it still compares as older than any
  // release from 1 up.
  EXPECT_EQ(_version_tuple("dev"), (Key{0}));
  // A number too large for 64 bits stops at the largest value instead of wrapping round to a small
  // one, so a huge version cannot pass for an old one.
  EXPECT_EQ(_version_tuple("99999999999999999999999.1"), (Key{~0ULL, 1}));
  // When one key is the beginning of the other, the shorter is less. That is why a copy stamped
  // 2.1 is updated by 2.1.0 in DecisionTable.
  EXPECT_LT(_version_tuple("2.1"), _version_tuple("2.1.0"));
}

}  // namespace
}  // namespace zn::setup
