// The managed rules block: finding and proving it, replacing it, retiring it
// from old paths, and each outcome of an agent's rules-file step on real files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/text.hpp"
#include "setup/agentwire/agentwire.hpp"
#include "setup_fixture.hpp"

namespace zn::setup {
namespace {

namespace fs = std::filesystem;
using zn::testing::ProjectTest;
using zn::testing::snapshot;

// Held as std::string, so that the tables below can join them to literals with operator+.
const std::string M(INSTRUCTION_MARKER);
const std::string E(INSTRUCTION_END_MARKER);

using Bounds = std::optional<std::pair<size_t, size_t>>;

// The block as a release without the end marker would have written it.
std::string legacy_block() {
  // Works only while the end marker is the last line of the current block, because pop_back drops
  // that line unseen. CurrentBlockShapeAndLegacyDigest checks this.
  std::vector<std::string> lines = kit::splitlines(get_zelto_instruction_content());
  lines.pop_back();
  return kit::join(lines, "\n");
}

// Ties the block text to the legacy table, so that a block written without an end marker can still
// be recognised by its line count and digest.
TEST(ManagedBlock, CurrentBlockShapeAndLegacyDigest) {
  const std::string& block = get_zelto_instruction_content();
  const std::vector<std::string> lines = kit::splitlines(block);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), M);
  EXPECT_EQ(lines.back(), E);
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_FALSE(kit::starts_with(lines[i], M)) << i;
  // When the block text changes, this fails: keep the old entry of the
  // legacy table and add the new block's.
  ASSERT_FALSE(_LEGACY_BLOCK_DIGESTS().empty());
  // The pair holds a line count and a digest. The count is one less than the current block's
  // because the end marker is left out: a block of 10 lines needs an entry of 9.
  EXPECT_EQ(_LEGACY_BLOCK_DIGESTS().back(), std::make_pair(lines.size() - 1, _block_digest(legacy_block())));
  // Line counts may stay equal or fall from one entry to the next, but not rise. With a single
  // entry the loop does not run.
  for (size_t i = 1; i < _LEGACY_BLOCK_DIGESTS().size(); ++i)
    EXPECT_GE(_LEGACY_BLOCK_DIGESTS()[i - 1].first, _LEGACY_BLOCK_DIGESTS()[i].first);
}

TEST(ManagedBlock, DigestIgnoresTrailingBlanksAndOuterBlankLines) {
  // Both texts must count as "a\nb". The space before the "a" in the second one goes too, so the
  // outer trim takes blanks at the very start of the text and not just empty lines.
  EXPECT_EQ(_block_digest("a  \nb\t\n"), _block_digest("\n\n a\nb"));
  // A fixed value pins the hash and its hex form. Comparing two computed digests would not notice
  // a changed algorithm, yet the digests stored in the legacy table would stop matching.
  EXPECT_EQ(_block_digest("x"), "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  EXPECT_NE(_block_digest("a\nb"), _block_digest("a\nc"));
}

TEST(ManagedBlock, BoundsAndMarkerTable) {
  // Windows of the legacy block with trailing blanks and with one word changed.
  std::string spaced;
  // The digest ignores blanks at line ends, so this copy must still match, and with the same
  // number of lines.
  for (const std::string& line : kit::splitlines(legacy_block())) spaced += line + "   \n";
  std::string edited = legacy_block();
  // Both words have seven letters, so just the wording differs, not the line count. If "indexed"
  // ever leaves the block text, find returns npos and replace throws std::out_of_range; pick
  // another word then.
  edited.replace(edited.find("indexed"), 7, "covered");
  std::vector<std::string> short_lines = kit::splitlines(legacy_block());
  // One line short of the legacy block, so a window of the full legacy length would reach past the
  // end of the text.
  short_lines.pop_back();
  const size_t legacy_len = kit::splitlines(legacy_block()).size();
  const size_t current_len = kit::splitlines(get_zelto_instruction_content()).size();

  struct Case {
    const char* name;
    std::string text;
    Bounds bounds;
  };
  const Case cases[] = {
      {"two byte-order marks before the marker", "\xEF\xBB\xBF\xEF\xBB\xBF" + M + "\nbody\n" + E + "\n",
       std::make_pair(0, 3)},
      {"indented marker is no start line", " " + M + "\nbody\n" + E + "\n", std::nullopt},
      {"marker followed by more words", M + " (v1)\nbody\n" + E + "\n", std::make_pair(0, 3)},
      {"fenced copy above the real block",
       "intro\n```markdown\n" + M + "\n" + E + "\n```\n" + M + "\nbody\n  " + E + "  \ntail\n", std::make_pair(5, 8)},
      {"only a fenced copy", "```\n" + M + "\n" + E + "\n```\n", std::nullopt},
      {"unclosed fence above the marker", "````\n" + M + "\n" + E + "\n", std::nullopt},
      {"end marker inside a fence within the block", M + "\n```\n" + E + "\n```\nmore\n" + E + "\n",
       std::make_pair(0, 6)},
      {"a second marker takes the end marker", M + "\na\n" + M + "\nb\n" + E + "\n", std::nullopt},
      {"legacy block with trailing blanks", "user\n\n" + spaced + "after\n", std::make_pair(2, 2 + legacy_len)},
      {"legacy block with one word changed", "user\n\n" + edited + "\n", std::nullopt},
      {"legacy window past the end", kit::join(short_lines, "\n") + "\n", std::nullopt},
      {"current block: the end marker wins", "x\n" + get_zelto_instruction_content() + "\n",
       std::make_pair(1, 1 + current_len)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_managed_block_bounds(_content_lines(c.text)), c.bounds);
    // Provable bounds imply an unfenced marker, but not the other way round, so cases without
    // bounds are not checked here. The lines after the loop cover some of them.
    if (c.bounds) {
      EXPECT_TRUE(_has_unfenced_marker(c.text));
    }
  }
  // The marker check follows the same rules as the bounds: an indented marker does not count, nor
  // does one inside a fence, closed or not.
  EXPECT_FALSE(_has_unfenced_marker(" " + M));
  EXPECT_FALSE(_has_unfenced_marker("```\n" + M + "\n```"));
  EXPECT_FALSE(_has_unfenced_marker("````\n" + M));
  EXPECT_TRUE(_has_unfenced_marker(M + "\na\n" + M + "\nb\n" + E));  // present, though unprovable
}

// The callback gets the index of each line outside a fence and returns true to go on or false to
// stop.
TEST(ManagedBlock, UnfencedScanStopsWhenAsked) {
  const std::vector<std::string> lines = {"a", "```", "b", "```", "c", "d"};
  std::vector<size_t> seen;
  _unfenced(lines, 0, [&](size_t i, const std::string&) {
    seen.push_back(i);
    return i < 4;
  });
  EXPECT_EQ(seen, (std::vector<size_t>{0, 4}));
  seen.clear();
  _unfenced(lines, 2, [&](size_t i, const std::string&) {
    seen.push_back(i);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<size_t>{2}));  // the state is "outside" at the start line, whatever precedes
}

TEST(ManagedBlock, Replacement) {
  const std::string block = M + "\nnew body\n" + E;
  struct Case {
    const char* name;
    std::string existing;
    // No value stands for two situations: the block is already the same, or there is no block
    // whose bounds can be proven. Callers must tell these apart by other means, such as the marker
    // check.
    std::optional<std::string> expected;
  };
  // Where text follows, a blank line is put after the new block and the blank lines already there
  // are kept, so two become three. Line ends become LF, blanks at the end of the file shrink to
  // one newline, and the indent of "  tail line" survives. Where the block ends the file, just one
  // newline follows it.
  const Case cases[] = {
      {"same block but blank lines around it", "top\n\n\n" + block + "\n\n\n", std::nullopt},
      {"text after the block", "top\r\n" + M + "\r\nold\r\n" + E + "\r\n\r\n\r\n  tail line\r\nend  \r\n\r\n",
       "top\n" + block + "\n\n\n\n  tail line\nend\n"},
      {"block ends the file", "\xEF\xBB\xBFtop\n" + M + "\nold\n" + E + "\n\n\n", "top\n" + block + "\n"},
      {"unprovable block", "top\n" + M + "\nold\n", std::nullopt},
      {"no block", "top\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new block is passed with newlines around it, which must be trimmed before comparing and
    // inserting. Otherwise the first case would count as a change.
    EXPECT_EQ(replace_managed_block(c.existing, "\n" + block + "\n\n"), c.expected);
  }
}

// The rules files live under root_. outside_ holds the targets of planted links, so a write that
// follows a link shows up there.
class RulesFile : public ProjectTest {};

TEST_F(RulesFile, RetiringALegacyPath) {
  const std::string old_block = legacy_block();
  struct Case {
    const char* name;
    std::string text;
    const char* message;               // before the path, after the verb; or "NOTE" for the unprovable note
    std::optional<std::string> after;  // absent: deleted
  };
  // Front matter with a setting but no text after it is not worth keeping, so the file is deleted.
  // The empty pair of dashes is treated as user text and stays. In the CRLF case the text before
  // and after the block is joined by one blank line and written with LF.
  const Case cases[] = {
      {"only front matter left", "---\nalwaysApply: true\n---\n\n" + old_block + "\n\n", " retired rules file ",
       std::nullopt},
      {"nothing left", old_block + "\n", " retired rules file ", std::nullopt},
      {"an empty front matter does not count", "---\n---\n" + old_block + "\n",
       " the stale zelto block from retired rules path ", std::string("---\n---\n")},
      {"user text left", "mine\r\n\r\n" + old_block + "\r\nalso mine\r\n",
       " the stale zelto block from retired rules path ", std::string("mine\n\nalso mine\n")},
      {"unprovable block", "mine\n" + M + "\nedited by hand\n", "NOTE",
       std::string("mine\n" + M + "\nedited by hand\n")},
  };
  const std::string rel = ".cursor/rules/zelto-norvak.md";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(rel, c.text);
    const std::string shown = path(rel).string();
    // A dry run says what it would do.
    auto expected = [&](const char* verb) {
      return std::string(c.message) == "NOTE"
                 ? "NOTE: " + shown +
                       " is a retired rules path with a zelto block that matches no block zelto-norvak wrote; delete "
                       "it by hand \u2014 its content is stale."
                 : verb + std::string(c.message) + shown + (c.after ? "" : " (superseded path)");
    };
    const auto before = snapshot(root_);
    // The dry run must come first: the real run changes or deletes the file, and both have to
    // start from the same content.
    EXPECT_EQ(_retire_legacy_instruction_file(root_, rel, true), expected("Would remove"));
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_EQ(_retire_legacy_instruction_file(root_, rel), expected("Removed"));
    if (c.after)
      EXPECT_EQ(read(rel), *c.after);
    else
      EXPECT_FALSE(exists(rel));
  }
  // Nothing to retire: absent, no marker, a link (never followed), not UTF-8.
  fs::remove(path(rel));
  EXPECT_EQ(_retire_legacy_instruction_file(root_, rel), std::nullopt);
  write(rel, "just mine\n");
  EXPECT_EQ(_retire_legacy_instruction_file(root_, rel), std::nullopt);
  fs::remove(path(rel));
  zn::testing::write_file(outside_.path() / "rules.md", old_block + "\n");
  // create_symlink fails if the name is taken, hence the removal before it. The target holds a
  // block that could be proven, so following the link would change a file outside the project.
  fs::create_symlink(outside_.path() / "rules.md", path(rel));
  EXPECT_EQ(_retire_legacy_instruction_file(root_, rel), std::nullopt);
  EXPECT_EQ(zn::testing::read_file(outside_.path() / "rules.md"), old_block + "\n");
  fs::remove(path(rel));
  // The byte E9 followed by a newline is not valid UTF-8. The block itself is provable, so the
  // encoding alone must stop the retirement.
  write(rel, old_block + "\ncaf\xE9\n");
  EXPECT_EQ(_retire_legacy_instruction_file(root_, rel), std::nullopt);
}

// Every outcome of the rules-file step, each under a dry run first (same
// outcome, dry-run wording, nothing written) and then for real.
TEST_F(RulesFile, OutcomesTable) {
  const std::string B = get_zelto_instruction_content();
  // Matches no legacy entry but has an end marker, so its bounds are provable and it can be
  // refreshed. The edited text below has neither, so nothing shows where it ends.
  const std::string old_block = M + "\nold advice\n" + E;
  const std::string edited = M + "\nadvice edited by hand\n";
  const std::string cursor_fm = get_agent_config("cursor-agent")->instruction_frontmatter;
  const std::string windsurf_fm = get_agent_config("windsurf")->instruction_frontmatter;
  const char* gemini_note = "NOTE: Add '@gemini-zelto-norvak-instructions.md' to your GEMINI.md file";
  auto unprovable = [&](const std::string& rel) {
    return "NOTE: the zelto block in " + path(rel).string() +
           " matches no block zelto-norvak wrote, so where it ends could not be proven and it was left untouched. "
           "Delete the block to have the current one written.";
  };
  // Each case expects exactly one of the result's three flags. kAppended covers every change to an
  // existing file, so also a refreshed block or added front matter.
  enum Flag { kCreated, kAppended, kSkipped };
  struct Case {
    const char* name;
    const char* agent;
    std::optional<std::string> existing;  // absent: no file
    const char* dry_verb;                 // message prefix before the path under a dry run
    const char* verb;                     // ... and for real
    Flag flag;
    std::optional<std::string> after;  // absent: unchanged
    std::optional<std::string> note;
    const char* suffix = "";
  };
  // These paths are needed while the table is built, because some notes contain the full path. The
  // loop takes its path from the agent's configuration instead.
  const std::string gem = "gemini-zelto-norvak-instructions.md";
  const std::string cur = ".cursor/rules/zelto-norvak.mdc";
  const std::string wind = ".windsurf/rules/zelto-norvak.md";
  // An append trims the end of the user's text and adds a blank line before the block; an empty
  // file gets the same separator and so starts with two newlines. Appending to a windsurf file
  // adds no front matter but explains it in a note, while a file that already has the block gets
  // front matter on top and loses its byte-order mark. If front matter already follows the mark,
  // nothing is rewritten and the mark stays.
  const std::vector<Case> cases = {
      {"new file with front matter", "cursor-agent", std::nullopt, "Would create ", "Created ", kCreated,
       cursor_fm + B + "\n", std::nullopt},
      {"new file with a setup note", "gemini", std::nullopt, "Would create ", "Created ", kCreated, B + "\n",
       std::string(gemini_note)},
      {"user file without the block", "gemini", std::string("my rules  \n\n\n"), "Would append to ", "Appended to ",
       kAppended, "my rules\n\n" + B + "\n", std::string(gemini_note)},
      {"empty user file", "gemini", std::string(""), "Would append to ", "Appended to ", kAppended, "\n\n" + B + "\n",
       std::string(gemini_note)},
      {"user file of an agent with front matter", "windsurf", std::string("mine\n"), "Would append to ", "Appended to ",
       kAppended, "mine\n\n" + B + "\n",
       "NOTE: " + path(wind).string() +
           " already existed \u2014 check its frontmatter activates the rule for Windsurf (expected: ---\n"
           "trigger: always_on\n---)"},
      {"the block only in a fenced example", "gemini", "```\n" + M + "\n```\n", "Would append to ", "Appended to ",
       kAppended, "```\n" + M + "\n```\n\n" + B + "\n", std::string(gemini_note)},
      // The step by hand is said again while GEMINI.md does not name the file.
      {"current block", "gemini", "top\n\n" + B + "\n", "Instructions already current in ",
       "Instructions already current in ", kSkipped, std::nullopt, std::string(gemini_note)},
      {"outdated provable block", "gemini", "top\n" + old_block + "\ntail\n", "Would refresh zelto instructions in ",
       "Refreshed zelto instructions in ", kAppended, "top\n" + B + "\n\ntail\n", std::string(gemini_note)},
      {"current block of an agent without a step", "claude", "top\n\n" + B + "\n", "Instructions already current in ",
       "Instructions already current in ", kSkipped, std::nullopt, std::nullopt},
      {"unprovable block, nothing to add", "gemini", "top\n" + edited, "Left the zelto block in ",
       "Left the zelto block in ", kSkipped, std::nullopt, unprovable(gem), " untouched"},
      {"unprovable block, front matter added", "windsurf", "top\n" + edited, "Would add activation frontmatter to ",
       "Added activation frontmatter to ", kAppended, windsurf_fm + "top\n" + edited, unprovable(wind)},
      {"current block lacking front matter", "windsurf", "\xEF\xBB\xBF" + B + "\n",
       "Would refresh zelto instructions in ", "Refreshed zelto instructions in ", kAppended, windsurf_fm + B + "\n",
       std::nullopt},
      {"byte-order mark then front matter", "cursor-agent", "\xEF\xBB\xBF---\nx: y\n---\n" + B + "\n",
       "Instructions already current in ", "Instructions already current in ", kSkipped, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = get_agent_config(c.agent)->instruction_path;
    // Each case starts from an empty project. A GEMINI.md or rules file left over from another
    // case could change the outcome or the note.
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (c.existing) write(rel, *c.existing);
    const auto before = snapshot(root_);
    // One snapshot serves both runs, which works only because the dry run comes first and writes
    // nothing.
    for (bool dry_run : {true, false}) {
      const InstructionResult r = configure_instruction_file(c.agent, root_, dry_run);
      EXPECT_TRUE(r.success);
      EXPECT_EQ(r.agent_key, c.agent);
      // The suffix follows the path, as in "Left the zelto block in <path> untouched".
      EXPECT_EQ(r.message, (dry_run ? c.dry_verb : c.verb) + path(rel).string() + c.suffix);
      EXPECT_EQ(r.created, c.flag == kCreated);
      EXPECT_EQ(r.appended, c.flag == kAppended);
      EXPECT_EQ(r.skipped, c.flag == kSkipped);
      EXPECT_EQ(r.instruction_path, path(rel));
      EXPECT_EQ(r.note, c.note);
      if (dry_run) {
        EXPECT_EQ(snapshot(root_), before);
      }
    }
    if (c.after)
      EXPECT_EQ(read(rel), *c.after);
    else
      EXPECT_EQ(snapshot(root_), before);
    // Later runs settle: an appended block of an agent with front matter gets
    // its front matter on the next run (at the top, where it is valid), then
    // nothing more changes.
    if (c.note != unprovable(gem) && c.note != unprovable(wind)) {
      InstructionResult again = configure_instruction_file(c.agent, root_);
      // For the windsurf file "mine", the first extra run adds the front matter and the second
      // must skip. A case that still writes on the second run fails.
      if (!again.skipped) again = configure_instruction_file(c.agent, root_);
      EXPECT_TRUE(again.skipped) << again.message;
    }
  }
}

// Every agent's rules file: created, re-run, a user's file kept, a planted
// link refused.
TEST_F(RulesFile, EveryAgent) {
  const std::string B = get_zelto_instruction_content();
  // Walks the configuration table itself, so an agent added there is tested without a change here.
  for (const AgentConfig& config : AGENT_CONFIG()) {
    SCOPED_TRACE(config.key);
    const std::string& rel = config.instruction_path;
    fs::remove_all(root_);
    fs::create_directories(root_);
    EXPECT_TRUE(configure_instruction_file(config.key, root_).created);
    // Front matter comes first and the block follows directly. For an agent without front matter,
    // such as gemini, the file is just the block and a newline.
    EXPECT_EQ(read(rel), config.instruction_frontmatter + B + "\n");
    const auto created = snapshot(root_);
    EXPECT_TRUE(configure_instruction_file(config.key, root_).skipped);
    EXPECT_EQ(snapshot(root_), created);

    // The text already starts with the agent's front matter, so the append must not add it again.
    // The accented letter checks that text beyond ASCII survives while line ends and trailing
    // blanks are normalised.
    const std::string user = config.instruction_frontmatter + "# My rules\r\n\r\nAlways \u00e9crire tests.  \r\n";
    write(rel, user);
    EXPECT_TRUE(configure_instruction_file(config.key, root_).appended);
    EXPECT_EQ(read(rel), config.instruction_frontmatter + "# My rules\n\nAlways \u00e9crire tests.\n\n" + B + "\n");

    fs::remove(path(rel));
    zn::testing::write_file(outside_.path() / "target.md", "theirs\n");
    fs::create_symlink(outside_.path() / "target.md", path(rel));
    EXPECT_FALSE(configure_instruction_file(config.key, root_).success);
    EXPECT_EQ(zn::testing::read_file(outside_.path() / "target.md"), "theirs\n");
    // The link must still be a link. Replacing it with a regular file would spare the target but
    // lose what the user had set up.
    EXPECT_TRUE(fs::is_symlink(path(rel)));
  }
}

// Codex reads one instructions file per directory (AGENTS.override.md, else
// AGENTS.md, else a fallback name), so a fallback name beside an AGENTS.md is
// never read: the note sends the user to AGENTS.md.
TEST_F(RulesFile, CodexNoteNamesWhatCodexReads) {
  for (bool existing : {false, true}) {
    if (existing) write("codex-zelto-norvak-instructions.md", "mine\n");
    // A dry run, so the first pass leaves no rules file behind and the two passes really differ:
    // one without the file, one with a user's file that lacks the block.
    const InstructionResult r = configure_instruction_file("codex", root_, true);
    ASSERT_TRUE(r.note.has_value());
    EXPECT_NE(r.note->find("add a line to AGENTS.md"), std::string::npos) << *r.note;
    EXPECT_NE(r.note->find("codex-zelto-norvak-instructions.md"), std::string::npos);
    // The note must not suggest the fallback setting, which would have no effect beside an
    // AGENTS.md.
    EXPECT_EQ(r.note->find("project_doc_fallback_filenames"), std::string::npos);
  }
}

// The step by hand that makes an agent read its rules file is said on every
// run (the rules already current included) until a file the agent reads
// names the rules file.
TEST_F(RulesFile, AStepByHandIsSaidUntilItIsTaken) {
  struct Case {
    const char* agent;
    const char* read_file;  // where the reference goes
    const char* reference;
  };
  // The reference takes a different form for each agent: a mention in plain text, an import with
  // "@", or an entry in a JSON list.
  const std::vector<Case> cases = {
      {"codex", "AGENTS.md", "Read codex-zelto-norvak-instructions.md for the code-index tools.\n"},
      {"codex", "AGENTS.override.md", "See codex-zelto-norvak-instructions.md\n"},
      {"gemini", "GEMINI.md", "@gemini-zelto-norvak-instructions.md\n"},
      {"opencode", "opencode.json", "{\"instructions\": [\"opencode-zelto-norvak-instructions.md\"]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.read_file);
    // Needed between the two codex rows above all: an AGENTS.md left from the first would already
    // name the rules file, and the second would get no note at the start.
    fs::remove_all(root_);
    fs::create_directories(root_);
    const InstructionResult first = configure_instruction_file(c.agent, root_);
    ASSERT_TRUE(first.created);
    ASSERT_TRUE(first.note.has_value());
    const InstructionResult again = configure_instruction_file(c.agent, root_);
    EXPECT_TRUE(again.skipped);
    EXPECT_EQ(again.note, first.note);
    write(c.read_file, c.reference);
    // The rules file has not changed since the last run, so the outcome is still "skipped". Only
    // the note goes, because of the file just written.
    const InstructionResult taken = configure_instruction_file(c.agent, root_);
    EXPECT_TRUE(taken.skipped);
    EXPECT_EQ(taken.note, std::nullopt);
  }
}

TEST_F(RulesFile, LegacyFilesAreRetiredAndNamedInTheNote) {
  // The old path ends in .md and the current one in .mdc. The file holds nothing but the old
  // block, so it is deleted as a whole.
  write(".cursor/rules/zelto-norvak.md", legacy_block() + "\n");
  const InstructionResult r = configure_instruction_file("cursor-agent", root_, true);
  const std::string retired =
      "Removed retired rules file " + path(".cursor/rules/zelto-norvak.md").string() + " (superseded path)";
  EXPECT_EQ(r.note,
            "Would remove retired rules file " + path(".cursor/rules/zelto-norvak.md").string() + " (superseded path)");
  EXPECT_TRUE(exists(".cursor/rules/zelto-norvak.md"));
  // One call does both jobs: it creates the file at the new path and retires the old one. The
  // result describes the new file, and the retirement appears in the note.
  const InstructionResult real = configure_instruction_file("cursor-agent", root_);
  EXPECT_TRUE(real.created);
  EXPECT_EQ(real.note, retired);
  EXPECT_FALSE(exists(".cursor/rules/zelto-norvak.md"));
  EXPECT_TRUE(exists(".cursor/rules/zelto-norvak.mdc"));
}

TEST_F(RulesFile, FilesThatCannotBeUsedAreReportedAndLeftAlone) {
  const std::string rel = ".github/copilot-instructions.md";
  const std::string shown = path(rel).string();
  {
    fs::create_directories(path(rel));  // a directory where the file belongs
    const InstructionResult r = configure_instruction_file("copilot", root_);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "Error writing " + shown + ": Not a regular file: " + shown);
    EXPECT_FALSE(r.note.has_value());
    // fs::remove deletes a directory only if it is empty, so this would throw if the failed call
    // had left something inside.
    fs::remove(path(rel));
  }
  {
    write(rel, "caf\xE9\n");
    const InstructionResult r = configure_instruction_file("copilot", root_);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "Error writing " + shown + ": File is not valid UTF-8 text: " + shown);
    EXPECT_EQ(read(rel), "caf\xE9\n");
    fs::remove(path(rel));
  }
  {
    zn::testing::write_file(outside_.path() / "profile", "keep\n");
    fs::create_symlink(outside_.path() / "profile", path(rel));
    const InstructionResult r = configure_instruction_file("copilot", root_);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "Error writing " + shown + ": Path is a symlink: " + shown);
    EXPECT_EQ(zn::testing::read_file(outside_.path() / "profile"), "keep\n");
    fs::remove(path(rel));
  }
  {
    // Now the parent directory is the link, not the file. A check of the last path component alone
    // would miss it, and the rules file would land in outside_.
    fs::remove_all(path(".github"));
    fs::create_directory_symlink(outside_.path(), path(".github"));
    const auto outside_before = snapshot(outside_.path());
    EXPECT_FALSE(configure_instruction_file("copilot", root_).success);
    EXPECT_EQ(snapshot(outside_.path()), outside_before);
    // Removes the link itself; fs::remove does not follow it, so outside_ keeps its content.
    fs::remove(path(".github"));
  }
  const InstructionResult unknown = configure_instruction_file("nobody", root_);
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(unknown.message, "Unknown agent: nobody");
  // The path comes from the agent's configuration, so for an unknown key there is none to report.
  EXPECT_FALSE(unknown.instruction_path.has_value());
}

TEST_F(RulesFile, PermissionDeniedIsNamed) {
  if (zn::testing::running_as_root()) GTEST_SKIP() << "permission bits do not stop root";
  write(".roo/rules/zelto-norvak.md", "mine\n");
  // Without write permission on the directory, no entry in it can be created, renamed or deleted.
  // Read and execute stay, so the existing file can still be found and opened.
  fs::permissions(path(".roo/rules"), fs::perms::owner_read | fs::perms::owner_exec);
  const InstructionResult r = configure_instruction_file("roo", root_);
  // Restored straight after the call, before the checks, since an ordinary user cannot delete
  // files from a directory without write permission when the tree is cleaned up.
  fs::permissions(path(".roo/rules"), fs::perms::owner_all);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Permission denied: " + path(".roo/rules/zelto-norvak.md").string());
  EXPECT_EQ(read(".roo/rules/zelto-norvak.md"), "mine\n");
}

}  // namespace
}  // namespace zn::setup
