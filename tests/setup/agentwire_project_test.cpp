// The Claude Code permission entry and the `.gitignore` entry on real files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/log.hpp"
#include "setup/agentwire/agentwire.hpp"
#include "setup_fixture.hpp"

namespace zn::setup {
namespace {

namespace fs = std::filesystem;
using zn::testing::ProjectTest;
using zn::testing::snapshot;

// Exercises configure_claude_permissions on one settings file below root_. The call returns true
// when it adds the entry, or in a dry run (second argument true) when it would, and false when it
// leaves the file alone.
class ClaudePermission : public ProjectTest {
 protected:
  const std::string rel_ = ".claude/settings.json";
};

TEST_F(ClaudePermission, NoSettingsFileYet) {
  // The dry run goes first, while no settings file exists, so the empty snapshot after it shows
  // that its true result stands for a change only announced.
  EXPECT_TRUE(configure_claude_permissions(root_, true));
  EXPECT_TRUE(snapshot(root_).empty());
  EXPECT_TRUE(configure_claude_permissions(root_));
  // The whole text is compared, which also fixes the two-blank indent and the final line end.
  EXPECT_EQ(read(rel_), "{\n  \"permissions\": {\n    \"allow\": [\n      \"mcp__zelto-norvak\"\n    ]\n  }\n}\n");
  const auto before = snapshot(root_);
  EXPECT_FALSE(configure_claude_permissions(root_));  // a second call adds nothing
  EXPECT_EQ(snapshot(root_), before);
}

TEST_F(ClaudePermission, AddedBesideTheUsersSettings) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"only a deny list", R"j({"model": "x", "permissions": {"deny": ["Bash(rm:*)"]}, "env": {"A": "café"}})j",
       "{\n  \"model\": \"x\",\n  \"permissions\": {\n    \"deny\": [\n      \"Bash(rm:*)\"\n    ],\n    \"allow\": [\n"
       "      \"mcp__zelto-norvak\"\n    ]\n  },\n  \"env\": {\n    \"A\": \"caf\\u00e9\"\n  }\n}\n"},
      {"other allowed entries", R"({"permissions": {"allow": ["Read", 7, "mcp__other"]}})",
       "{\n  \"permissions\": {\n    \"allow\": [\n      \"Read\",\n      7,\n      \"mcp__other\",\n"
       "      \"mcp__zelto-norvak\"\n    ]\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(rel_, c.before);
    EXPECT_TRUE(configure_claude_permissions(root_, true));
    // Read between the two calls, so a dry run that wrote would be caught before the real one
    // hides it.
    EXPECT_EQ(read(rel_), c.before);
    EXPECT_TRUE(configure_claude_permissions(root_));
    EXPECT_EQ(read(rel_), c.after);
  }
}

TEST_F(ClaudePermission, LeftAloneWhenAllowedAlreadyOrUnusable) {
  struct Case {
    const char* name;
    std::string text;
    bool warns;
  };
  // The first eight rows are valid JSON and pass silently: either an allow entry already covers
  // the server or one of its tools, or some level has a shape the entry cannot be added to. The
  // last four cannot be read as UTF-8 JSON and must warn.
  const Case cases[] = {
      {"the server itself", R"({"permissions": {"allow": ["mcp__zelto-norvak"]}})", false},
      {"a per-tool wildcard", R"({"permissions": {"allow": ["mcp__zelto-norvak__*"]}})", false},
      {"one tool", R"({"permissions":{"allow":["mcp__zelto-norvak__explore"]}})", false},
      {"a list", "[]", false},
      {"a string", "\"x\"", false},
      {"null", "null", false},
      {"permissions a list", R"({"permissions": []})", false},
      {"allow an object", R"({"permissions": {"allow": {}}})", false},
      {"empty file", "", true},
      {"malformed", "{\"permissions\": ", true},
      {"byte-order mark", "\xEF\xBB\xBF{}", true},
      {"not UTF-8", "{\"a\": \"\xE9\"}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(rel_, c.text);
    // A new capture for each row keeps the warnings of one row out of the next row's count.
    log::ScopedCapture capture(log::WARNING);
    EXPECT_FALSE(configure_claude_permissions(root_));
    EXPECT_FALSE(configure_claude_permissions(root_, true));
    EXPECT_EQ(read(rel_), c.text);
    // A warning row expects the message twice, once from the real call and once from the dry run;
    // a quiet row expects an empty list.
    const std::vector<std::string> expected =
        c.warns
            ? std::vector<std::string>(2, "Could not read " + path(rel_).string() + "; leaving permissions untouched")
            : std::vector<std::string>{};
    EXPECT_EQ(capture.messages(log::WARNING), expected);
  }
}

TEST_F(ClaudePermission, LinksAndWriteFailuresLeaveEverythingAsItWas) {
  // The target holds an empty object, valid JSON with room for the entry, so its unchanged text
  // shows that the link was not written through.
  zn::testing::write_file(outside_.path() / "settings.json", "{}");
  fs::create_directories(path(".claude"));
  fs::create_symlink(outside_.path() / "settings.json", path(rel_));
  EXPECT_FALSE(configure_claude_permissions(root_));
  EXPECT_EQ(zn::testing::read_file(outside_.path() / "settings.json"), "{}");
  // Clears the real directory and the link in it; remove_all deletes a link itself and does not
  // follow it, so the target outside stays for the next step.
  fs::remove_all(path(".claude"));
  // Now the parent is the link and settings.json behind it is a regular file, so checking the last
  // path component alone would not be enough.
  fs::create_directory_symlink(outside_.path(), path(".claude"));
  EXPECT_FALSE(configure_claude_permissions(root_));
  EXPECT_EQ(zn::testing::read_file(outside_.path() / "settings.json"), "{}");
  fs::remove(path(".claude"));

  // With a plain file in the directory's place, settings.json neither exists nor can be created.
  // That is reported as a failed write, not as an unreadable file.
  write(".claude", "a plain file where the directory belongs");
  log::ScopedCapture capture(log::WARNING);
  EXPECT_FALSE(configure_claude_permissions(root_));
  EXPECT_EQ(capture.messages(log::WARNING), std::vector<std::string>{"Could not write " + path(rel_).string()});
  EXPECT_EQ(read(".claude"), "a plain file where the directory belongs");
}

class Gitignore : public ProjectTest {};

// A dry run fills entries_added and the message but sets none of created, updated and skipped;
// those flags tell what a real run did.
TEST_F(Gitignore, CreatedWhenAbsent) {
  const GitignoreResult dry = configure_gitignore(root_, true);
  EXPECT_TRUE(dry.success);
  EXPECT_EQ(dry.message, "Would create .gitignore with: memory/codebase-index/");
  EXPECT_EQ(dry.entries_added, std::vector<std::string>{"memory/codebase-index/"});
  EXPECT_FALSE(dry.created || dry.updated || dry.skipped);
  EXPECT_TRUE(snapshot(root_).empty());

  const GitignoreResult r = configure_gitignore(root_);
  EXPECT_TRUE(r.success && r.created);
  EXPECT_EQ(r.message, "Created .gitignore with: memory/codebase-index/");
  EXPECT_EQ(r.gitignore_path, path(".gitignore"));
  // The heading line belongs to a newly created file; additions to an existing one, tested below,
  // get the entry alone.
  EXPECT_EQ(read(".gitignore"), "# Zelto Repo Index\nmemory/codebase-index/\n");
  const GitignoreResult again = configure_gitignore(root_);
  EXPECT_TRUE(again.skipped);
  EXPECT_EQ(again.message, "All entries already present in .gitignore");
}

TEST_F(Gitignore, ExistingFiles) {
  struct Case {
    const char* name;
    std::string before;
    std::optional<std::string> after;  // absent: skipped, unchanged
  };
  // An entry counts as present with or without its final slash and with CR LF ends, but not with a
  // leading slash, blanks around it or a "!". Before adding, white space at the end of the whole
  // text is cut and one line end put back: "build/  \n\n\n" becomes "build/\n" plus the entry, and
  // an empty file becomes an empty line plus the entry.
  const Case cases[] = {
      {"entry without the slash", "build/\nmemory/codebase-index\n", std::nullopt},
      {"entry with CR LF ends", "build/\r\nmemory/codebase-index/\r\n", std::nullopt},
      {"leading slash does not count", "/memory/codebase-index/\n",
       "/memory/codebase-index/\nmemory/codebase-index/\n"},
      {"surrounding blanks do not count", " memory/codebase-index/ \n",
       " memory/codebase-index/\nmemory/codebase-index/\n"},
      {"negation does not count", "!memory/codebase-index/\n", "!memory/codebase-index/\nmemory/codebase-index/\n"},
      {"no final line end", "build/", "build/\nmemory/codebase-index/\n"},
      {"trailing blank lines and blanks", "build/  \n\n\n", "build/\nmemory/codebase-index/\n"},
      {"empty", "", "\nmemory/codebase-index/\n"},
      {"only white space", " \n\t\n", "\nmemory/codebase-index/\n"},
      {"CR LF file gets LF throughout", "a\r\nb\r\n", "a\nb\nmemory/codebase-index/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(".gitignore", c.before);
    const GitignoreResult dry = configure_gitignore(root_, true);
    EXPECT_EQ(read(".gitignore"), c.before);
    const GitignoreResult r = configure_gitignore(root_);
    // Rows without an expected text end here, since the checks below are for files that gain the
    // entry.
    if (!c.after) {
      EXPECT_TRUE(dry.skipped && r.skipped);
      EXPECT_EQ(read(".gitignore"), c.before);
      continue;
    }
    EXPECT_EQ(dry.message, "Would add to .gitignore: memory/codebase-index/");
    EXPECT_FALSE(dry.updated);
    EXPECT_EQ(dry.entries_added, std::vector<std::string>{"memory/codebase-index/"});
    EXPECT_TRUE(r.updated);
    EXPECT_EQ(r.message, "Added to .gitignore: memory/codebase-index/");
    EXPECT_EQ(read(".gitignore"), *c.after);
  }
}

TEST_F(Gitignore, UnusableFilesFailWithoutWriting) {
  struct Case {
    const char* name;
    // A function, because the file must be planted after the loop has emptied the project for its
    // row.
    std::function<void()> plant;
    std::string error;  // after "Error configuring .gitignore: "
  };
  const std::string shown = path(".gitignore").string();
  const Case cases[] = {
      {"a directory", [&] { fs::create_directories(path(".gitignore")); }, "Not a regular file: " + shown},
      {"not UTF-8", [&] { write(".gitignore", "caf\xE9\n"); }, "File is not valid UTF-8 text: " + shown},
      {"a link",
       [&] {
         zn::testing::write_file(outside_.path() / "ignore", "x\n");
         fs::create_symlink(outside_.path() / "ignore", path(".gitignore"));
       },
       "Path is a symlink: " + shown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous row planted, such as the directory named .gitignore, which would
    // block the next row's file.
    fs::remove_all(root_);
    fs::create_directories(root_);
    c.plant();
    // Taken after planting, so the comparison at the end covers the planted item as well.
    const auto before = snapshot(root_);
    log::ScopedCapture capture(log::WARNING);
    const GitignoreResult r = configure_gitignore(root_);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "Error configuring .gitignore: " + c.error);
    EXPECT_EQ(r.gitignore_path, path(".gitignore"));
    EXPECT_TRUE(r.entries_added.empty());
    // The log names the path alone; the cause is found in the result's message.
    EXPECT_EQ(capture.messages(log::WARNING), std::vector<std::string>{"Failed to configure .gitignore at " + shown});
    EXPECT_EQ(snapshot(root_), before);
  }
  // Checked after the loop because the file behind the link is created by the last row.
  EXPECT_EQ(zn::testing::read_file(outside_.path() / "ignore"), "x\n");
}

}  // namespace
}  // namespace zn::setup
