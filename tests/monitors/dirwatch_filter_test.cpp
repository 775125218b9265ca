// The file-event records and the watcher's observer-thread work: filters,
// conversion, the rule for moves, and the watcher's settings.
#include <gtest/gtest.h>

#include "monitors/dirwatch/dirwatch.hpp"
#include "monitors/dirwatch/file_event.hpp"
#include "monitors/monitors_fixture.hpp"

namespace zn {
namespace {

using testing::ev;

TEST(FileEventRecords, TypesAreTheirTextValues) {
  const std::pair<std::string_view, FileEventType> members[] = {{"created", FileEventType::CREATED},
                                                                {"modified", FileEventType::MODIFIED},
                                                                {"deleted", FileEventType::DELETED},
                                                                {"moved", FileEventType::MOVED}};
  for (const auto& [text, type] : members) {
    EXPECT_EQ(file_event_type_from_value(text), type);
    EXPECT_EQ(file_event_type_value(type), text);
    EXPECT_TRUE(type == text);
    for (const auto& [other, other_type] : members) {
      if (other_type != type) {
        EXPECT_FALSE(type == other) << text << " " << other;
      }
    }
  }
  for (std::string_view text : {"Created", "MOVED", "", "closed", "created "}) {
    EXPECT_EQ(file_event_type_from_value(text), std::nullopt) << text;
  }

  const FileEvent plain{FileEventType::CREATED, "/r/a.py"};
  EXPECT_FALSE(plain.is_directory);
  EXPECT_EQ(plain.old_path, std::nullopt);
  EXPECT_EQ(plain, ev(FileEventType::CREATED, "/r/a.py"));
  EXPECT_NE(plain, ev(FileEventType::MODIFIED, "/r/a.py"));
  EXPECT_NE(plain, ev(FileEventType::CREATED, "/r/b.py"));
  EXPECT_NE(plain, (FileEvent{FileEventType::CREATED, "/r/a.py", true}));
  EXPECT_NE(ev(FileEventType::MOVED, "/r/b.py", "/r/a.py"), ev(FileEventType::MOVED, "/r/b.py", "/r/c.py"));
}

// A handler on a watcher's default globs, judging paths below /repo (which
// itself lies below folders the skip rule would reject).
DebouncedEventHandler handler_for(const std::filesystem::path& root, std::vector<std::string> ignore = {},
                                  std::vector<std::string> include = {}) {
  ignore.insert(ignore.end(), DEFAULT_IGNORE_PATTERNS.begin(), DEFAULT_IGNORE_PATTERNS.end());
  return DebouncedEventHandler([](std::vector<FileEvent>) {}, 500, ignore, include, root);
}

TEST(DirwatchFilter, SkipRuleAndGlobsOnTheRepositoryPath) {
  const std::string root = "/home/ann/build/.cache/repo";  // skipped names above the root do not count
  const DebouncedEventHandler handler = handler_for(root);
  const struct {
    std::string rel;
    bool ignored;
  } cases[] = {
      {"src/app.py", false},
      {"pkg/__init__.py", false},           // a file's own name is not judged as a directory
      {".env", false},                      // nor is a hidden file's
      {"build", false},                     // a file named like a skipped directory
      {".github/workflows/ci.yml", false},  // allowed hidden directory
      {".github/dependabot.yml", false},    // a file directly in .github
      {".github/other/x.yml", true},        // not an allowed .github subdirectory
      {".git/HEAD", true},                  // skipped directories at any depth
      {"web/node_modules/react/index.js", true},
      {"src/__pycache__/m.cpython-311.pyc", true},
      {"memory/codebase-index/index.db", true},  // the system's own data, at the top
      {"docs/memory/notes.md", false},           // but only there
      {"pkg.egg-info/PKG-INFO", true},
      {"app.pyc", true},  // default globs on the name
      {"src/.app.py.swp", true},
      {"notes.txt~", true},
      {"logs/server.log", true},
      {"Cargo.lock", true},
      {"web/package-lock.json", true},
      {"src/yarn.lock.py", false},  // a plain glob matches a whole name only
      {"server.log.py", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handler._should_ignore(root + "/" + c.rel), c.ignored) << c.rel;
  }
  // A path outside the root is never watched.
  EXPECT_TRUE(handler._should_ignore("/elsewhere/app.py"));
}

TEST(DirwatchFilter, CallerGlobsMatchNameRelativePathAndFullPath) {
  const std::string root = "/r";
  const DebouncedEventHandler handler =
      handler_for(root, {"generated/*", "*/vendor/*", "secret.py"}, {"*.py", "Makefile"});
  const struct {
    std::string rel;
    bool ignored;
  } cases[] = {
      {"src/app.py", false},
      {"Makefile", false},
      {"README.md", true},              // matched by no include glob
      {"generated/api.py", true},       // a glob written relative to the root
      {"src/generated/api.py", false},  // "generated/*" is anchored at the root
      {"third/vendor/lib.py", true},    // "*/vendor/*" through the full path
      {"secret.py", true},              // ignore globs come first
      {"deep/secret.py", true},         // a plain glob matches the name anywhere
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handler._should_ignore(root + "/" + c.rel), c.ignored) << c.rel;
  }
  EXPECT_EQ(handler.include_patterns(), (std::vector<std::string>{"*.py", "Makefile"}));
  // An empty include list admits everything.
  EXPECT_EQ(handler_for(root).include_patterns(), std::vector<std::string>{"*"});
  EXPECT_FALSE(handler_for(root)._should_ignore("/r/README.md"));
}

TEST(DirwatchFilter, DirectoriesToWatch) {
  const DebouncedEventHandler handler = handler_for("/r");
  const struct {
    std::string rel;
    bool skipped;
  } cases[] = {
      {"src", false},         {"node_modules", true},    {"a/node_modules", true},
      {".git", true},         {".github", false},        {".github/workflows", false},
      {".github/misc", true}, {"memory", true},          {"docs/memory", false},
      {".hidden", true},      {"pkg/__pycache__", true}, {"build", true},
  };
  for (const auto& c : cases) EXPECT_EQ(handler.skip_directory(c.rel), c.skipped) << c.rel;
}

TEST(DirwatchFilter, ConversionAndTheMoveRule) {
  std::vector<FileEvent> delivered;
  DebouncedEventHandler handler(
      [&](std::vector<FileEvent> events) { delivered.push_back(events.at(0)); }, 500,
      std::vector<std::string>(DEFAULT_IGNORE_PATTERNS.begin(), DEFAULT_IGNORE_PATTERNS.end()), std::nullopt, "/r");
  // Unbound: each accepted event reaches the callback at once.
  const struct {
    WatchEvent in;
    std::optional<FileEvent> out;
  } cases[] = {
      {testing::watch_event(WatchEventKind::CREATED, "/r/a.py"), ev(FileEventType::CREATED, "/r/a.py")},
      {testing::watch_event(WatchEventKind::MODIFIED, "/r/a.py"), ev(FileEventType::MODIFIED, "/r/a.py")},
      {testing::watch_event(WatchEventKind::DELETED, "/r/a.py"), ev(FileEventType::DELETED, "/r/a.py")},
      {testing::watch_event(WatchEventKind::MOVED, "/r/a.py", "/r/b.py"),
       ev(FileEventType::MOVED, "/r/b.py", "/r/a.py")},
      // An editor's atomic save: an ignored temporary renamed onto the source.
      {testing::watch_event(WatchEventKind::MOVED, "/r/.a.py.swp", "/r/a.py"),
       ev(FileEventType::MOVED, "/r/a.py", "/r/.a.py.swp")},
      // Into an ignored name: still delivered, the source has gone.
      {testing::watch_event(WatchEventKind::MOVED, "/r/a.py", "/r/a.py~"),
       ev(FileEventType::MOVED, "/r/a.py~", "/r/a.py")},
      // Out of a skipped directory into the tree.
      {testing::watch_event(WatchEventKind::MOVED, "/r/node_modules/x.js", "/r/src/x.js"),
       ev(FileEventType::MOVED, "/r/src/x.js", "/r/node_modules/x.js")},
      // Both ends ignored: dropped.
      {testing::watch_event(WatchEventKind::MOVED, "/r/a.swp", "/r/b.swp"), std::nullopt},
      {testing::watch_event(WatchEventKind::CREATED, "/r/x.pyc"), std::nullopt},
      // Directory events never become records.
      {testing::watch_event(WatchEventKind::CREATED, "/r/src", std::nullopt, true), std::nullopt},
      {testing::watch_event(WatchEventKind::MOVED, "/r/src", "/r/lib", true), std::nullopt},
  };
  for (const auto& c : cases) {
    delivered.clear();
    handler.on_moved(c.in);  // every kind goes the same way
    if (c.out) {
      ASSERT_EQ(delivered.size(), 1u) << c.in.src_path;
      EXPECT_EQ(delivered[0], *c.out);
    } else {
      EXPECT_TRUE(delivered.empty()) << c.in.src_path;
    }
  }
  EXPECT_EQ(handler._create_event(testing::watch_event(WatchEventKind::MOVED, "/r/a.py")),
            ev(FileEventType::MOVED, "/r/a.py", "/r/a.py"));
}

TEST(DirwatchSettings, WatcherAndFactory) {
  const std::vector<std::string> defaults(DEFAULT_IGNORE_PATTERNS.begin(), DEFAULT_IGNORE_PATTERNS.end());
  FileWatcher plain("/r", [](std::vector<FileEvent>) {});
  EXPECT_EQ(plain.debounce_ms(), 500);
  EXPECT_EQ(plain.ignore_patterns(), defaults);
  EXPECT_EQ(plain.include_patterns(), std::vector<std::string>{"*"});
  EXPECT_FALSE(plain.is_running());
  EXPECT_DOUBLE_EQ(plain.handler().debounce_s(), 0.5);

  FileWatcher mine(
      "/r", [](std::vector<FileEvent>) {}, 5000, std::vector<std::string>{"*.tmp"}, std::vector<std::string>{});
  std::vector<std::string> expected{"*.tmp"};
  expected.insert(expected.end(), defaults.begin(), defaults.end());
  EXPECT_EQ(mine.ignore_patterns(), expected);
  EXPECT_EQ(mine.include_patterns(), std::vector<std::string>{"*"});

  FileWatcher made = create_dirwatch("/r", [](std::vector<FileEvent>) {});
  EXPECT_EQ(made.debounce_ms(), 500);
  EXPECT_EQ(made.ignore_patterns(), defaults);
  FileWatcher set = create_dirwatch(
      "/r", [](std::vector<FileEvent>) {},
      kit::Json{{"debounce_ms", 2000}, {"ignore_patterns", {"*.bak"}}, {"other", 1}});
  EXPECT_EQ(set.debounce_ms(), 2000);
  EXPECT_EQ(set.ignore_patterns().front(), "*.bak");
  EXPECT_EQ(set.ignore_patterns().size(), 15u);
  EXPECT_THROW(create_dirwatch("/r", {}, kit::Json{{"debounce_ms", "soon"}}), std::invalid_argument);
  EXPECT_THROW(create_dirwatch("/r", {}, kit::Json{{"include_patterns", "*.py"}}), std::invalid_argument);
}

}  // namespace
}  // namespace zn
