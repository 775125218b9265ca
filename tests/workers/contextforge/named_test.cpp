// Tasks that name a symbol or a file: the names are read off the task as code
// spells them, and what they name leads the pack the `context` tool answers,
// over a small project in four languages indexed by the real indexer, where
// other files hold many symbols that match the task's plain words better.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "kit/json.hpp"
#include "storage/analyses/fixture.hpp"
#include "toolbench/handlers.hpp"
#include "toolbench/toolbench.hpp"
#include "workers/contextforge/contextforge.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::IndexedProject;
using testing_support::TempDir;

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each named file sits next to a busier file whose names are the task's plain
// words, so a pack built from the words alone fills up with the busy file.
void write_project(const std::filesystem::path& root) {
  std::string session = "module Rack\n  module Test\n    class Session\n";
  for (const char* name : {"domain", "matching", "cookie", "domain_matching", "matching_domain", "cookie_domain"}) {
    session += std::string("      def ") + name + "(value)\n        value\n      end\n";
  }
  session += "    end\n  end\nend\n";
  write_file(root / "lib/rack/test.rb", session);
  write_file(root / "lib/rack/test/cookie_jar.rb",
             "module Rack\n  module Test\n    class Cookie\n      def valid?(uri)\n        true\n      end\n\n"
             "      def matches?(uri)\n        valid?(uri)\n      end\n    end\n\n"
             "    class CookieJar\n      def merge(raw)\n        raw\n      end\n\n"
             "      def for(uri)\n        uri\n      end\n    end\n  end\nend\n");

  std::string regex = "pub struct Regex;\n\nimpl Regex {\n";
  for (const char* name : {"name", "names", "expansion_count", "replace", "replacen"}) {
    regex += std::string("    pub fn ") + name + "(&self) -> usize {\n        0\n    }\n";
  }
  regex += "    pub fn replace_all(&self, text: &str) -> String {\n        text.to_string()\n    }\n}\n";
  write_file(root / "src/re.rs", regex);
  write_file(root / "src/expand.rs",
             "pub fn expand_str(replacement: &str, dst: &mut String) {\n    dst.push_str(replacement);\n}\n\n"
             "pub fn find_cap_ref(rep: &str) -> Option<usize> {\n    rep.find('$')\n}\n");

  std::string options;
  for (const char* name : {"AddOptions", "DayOptions", "FormatOptions", "IntervalOptions", "LocaleOptions",
                           "RoundingOptions", "WeekOptions", "ZoneOptions"}) {
    options += std::string("export interface ") + name + " {\n  value?: number;\n}\n\n";
  }
  write_file(root / "src/types.ts", options);
  write_file(root / "src/addDays/index.ts",
             "export function addDays(date: Date, amount: number): Date {\n  return new Date(date.getTime() + "
             "amount);\n}\n");

  // Files of one name in several folders: a path written with its folders
  // names one of them.
  write_file(root / "lib/rack/shell/basic.rb", "module Rack\n  class Shell\n    def say(text)\n      text\n    end\n  end\nend\n");
  write_file(root / "lib/rack/line_editor/basic.rb",
             "module Rack\n  class LineEditor\n    def readline(prompt)\n      prompt\n    end\n  end\nend\n");
  write_file(root / "src/locale/names.ts", "export const LOCALE_NAMES = [\"en\", \"fr\"];\n");
  for (const char* folder : {"src/parse", "src/format", "src/locale"}) {
    write_file(root / folder / "index.ts", std::string("export function ") + (folder + 4) + "It(x: string): string {\n  return x;\n}\n");
  }

  std::string models = "class QuerySet:\n";
  for (const char* name : {"get", "filter", "exists", "first"}) {
    models += std::string("    def ") + name + "(self):\n        return self\n\n";
  }
  models += "\nclass Http404(Exception):\n    pass\n";
  write_file(root / "pkg/models.py", models);
  write_file(root / "pkg/shortcuts.py",
             "from pkg.models import Http404\n\n\ndef get_object_or_404(klass, *args):\n    raise Http404()\n\n\n"
             "def redirect(to):\n    return to\n");
}

class NamedInTask : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new TempDir();
    write_project(source_->path());
    project_ = new IndexedProject(source_->path());
  }
  static void TearDownTestSuite() {
    delete project_;
    project_ = nullptr;
    delete source_;
    source_ = nullptr;
  }

  // The `context` tool's task pack: {"symbols", "files", ...}.
  static Json task_pack(const std::string& task, Json extra = Json::object()) {
    ContextBuilder contextforge(project_->repo());
    ToolContext context{project_->repo(), project_->root()};
    context.contextforge = &contextforge;
    Json arguments = {{"action", "task"}, {"task", task}};
    arguments.update(extra);
    return dispatch_tool(context, "context", arguments);
  }

  static TempDir* source_;
  static IndexedProject* project_;
};
TempDir* NamedInTask::source_ = nullptr;
IndexedProject* NamedInTask::project_ = nullptr;

TEST_F(NamedInTask, NamesAreReadAsCodeSpellsThem) {
  struct Case {
    std::string task;
    std::vector<std::string> identifiers;
    std::vector<std::string> file_stems;
    std::vector<std::string> file_words;
    std::vector<std::string> qualified{};
    std::vector<std::string> file_paths{};
  };
  const std::vector<Case> cases = {
      // A CamelCase name, and its file in snake case.
      {"fix CookieJar domain matching", {"CookieJar"}, {"cookiejar", "cookie_jar"}, {"domain", "matching"}},
      // Backticks and a call's parentheses go; a `$` placeholder is no name.
      {"`$name` expansion in `replace_all()`", {"replace_all"}, {"replace_all"}, {"expansion"}},
      // A file name gives its stem only, not its folders or extension.
      {"crash in lib/rack/cookie_jar.rb, see expand.rs.", {}, {"cookie_jar", "expand"}, {"crash"}, {},
       {"lib/rack/cookie_jar.rb"}},
      {"(./src/parse/index.ts) and `lib/x.rb`", {}, {"index"}, {}, {}, {"src/parse/index.ts", "lib/x.rb"}},
      // Both parts of a qualified name; acronyms and capitalised words are
      // plain words.
      {"Fix UserService.getById for URL paths",
       {"UserService", "getById"},
       {"userservice", "user_service", "getbyid", "get_by_id"},
       {"paths"},
       {"UserService.getById"}},
      // A qualified name is also kept whole, as the index joins scopes; a
      // placeholder or a number breaks it.
      {"`Rack::Test::CookieJar#merge` drops cookies",
       {"Rack", "Test", "CookieJar", "merge"},
       {"rack", "test", "cookiejar", "cookie_jar", "merge"},
       {"drops", "cookies"},
       {"Rack.Test.CookieJar.merge"}},
      {"(*Transport).roundTrip and $obj->send v1.2",
       {"roundTrip", "send"},
       {"roundtrip", "round_trip", "send"},
       {"transport"},
       {"Transport.roundTrip"}},
      {"HTTPServer drops the first_line",
       {"HTTPServer", "first_line"},
       {"httpserver", "http_server", "first_line"},
       {"drops"}},
      // A Ruby instance variable is no definition; the method called on it is.
      {"@options.merge( keeps nil", {"merge"}, {"merge"}, {"keeps"}},
      {"", {}, {}, {}},
  };
  for (const Case& c : cases) {
    const TaskNames names = ContextBuilder::_extract_task_names(c.task);
    EXPECT_EQ(names.identifiers, c.identifiers) << c.task;
    EXPECT_EQ(names.file_stems, c.file_stems) << c.task;
    EXPECT_EQ(names.file_words, c.file_words) << c.task;
    EXPECT_EQ(names.qualified, c.qualified) << c.task;
    EXPECT_EQ(names.file_paths, c.file_paths) << c.task;
  }
}

TEST_F(NamedInTask, TheNamedDefinitionAndItsFileLeadThePack) {
  struct Case {
    std::string task;
    std::string first_file;
    std::vector<std::string> in_pack;  // names the pack must hold
  };
  const std::vector<Case> cases = {
      {"fix CookieJar domain matching", "lib/rack/test/cookie_jar.rb", {"CookieJar", "Cookie", "matches?"}},
      {"`$name` expansion in `replace_all`", "src/re.rs", {"replace_all", "expand_str", "find_cap_ref"}},
      {"`addDays` gives the wrong day across a zone change", "src/addDays/index.ts", {"addDays"}},
      {"get_object_or_404 raises Http404 on an empty QuerySet", "pkg/shortcuts.py", {"get_object_or_404"}},
      // A path with its folders: that file, not another of its name, nor
      // none when its name is too common to name one.
      {"wrapping breaks in lib/rack/shell/basic.rb", "lib/rack/shell/basic.rb", {"say"}},
      {"prompt lost in lib/rack/line_editor/basic.rb", "lib/rack/line_editor/basic.rb", {"readline"}},
      {"fix src/locale/index.ts", "src/locale/index.ts", {"localeIt"}},
      {"fix locale/index.ts", "src/locale/index.ts", {"localeIt"}},
      // A named file with no definition (constants alone) still leads.
      {"a locale is missing from src/locale/names.ts", "src/locale/names.ts", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    const Json pack = task_pack(c.task, {{"token_budget", 3000}});
    ASSERT_FALSE(pack["files"].empty()) << pack.dump();
    EXPECT_EQ(pack["files"][0], c.first_file);
    std::vector<std::string> names;
    for (const Json& entry : pack["symbols"]) names.push_back(entry["name"].get<std::string>());
    for (const std::string& name : c.in_pack) {
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " in " << pack.dump();
    }
  }
  // A qualified name leads with the one definition it names, not with every
  // definition of its scopes' names (the module Rack of each file).
  for (const auto& [task, fqn_end, file] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"`Rack::Test::CookieJar#merge` drops cookies", ".Rack.Test.CookieJar.merge", "lib/rack/test/cookie_jar.rb"},
           {"Regex.replace_all loses the tail", ".Regex.replace_all", "src/re.rs"},
           {"Rack::Test::Session.cookie ignores the domain", ".Rack.Test.Session.cookie", "lib/rack/test.rb"},
           // the crate's own name, which no fqn carries
           {"`regexlib::re::Regex::replace_all` drops the tail", ".re.Regex.replace_all", "src/re.rs"}}) {
    SCOPED_TRACE(task);
    const Json pack = task_pack(task, {{"token_budget", 3000}});
    ASSERT_FALSE(pack["symbols"].empty()) << pack.dump();
    EXPECT_TRUE(pack["symbols"][0]["fqn"].get<std::string>().ends_with(fqn_end)) << pack.dump();
    EXPECT_EQ(pack["files"][0], file) << pack.dump();
  }
  // The `replace_all` task also brings the file its word names, after the
  // named definition itself.
  const Json pack = task_pack("`$name` expansion in `replace_all`");
  const std::vector<std::string> files = pack["files"];
  EXPECT_NE(std::find(files.begin(), files.end(), "src/expand.rs"), files.end()) << pack.dump();
  EXPECT_EQ(pack["symbols"][0]["name"], "replace_all");
}

TEST_F(NamedInTask, NamedSymbolsStayInTheAskedComponentAndUnknownOnesAreTold) {
  EXPECT_EQ(task_pack("fix `CookieJar`", {{"component_filter", "nope"}})["error"], "Unknown component: nope");
  const std::vector<ComponentInfo> components = project_->repo().get_all_components();
  ASSERT_GE(components.size(), 2u);
  for (const ComponentInfo& component : components) {
    const Json pack = task_pack("fix `CookieJar` and `addDays`", {{"component_filter", component.name}});
    for (const std::string file : pack["files"]) {
      const std::optional<File> stored = project_->repo().get_file_by_path(file);
      ASSERT_TRUE(stored.has_value()) << file;
      const std::optional<Component> owner = project_->repo().get_component_for_file(*stored);
      ASSERT_TRUE(owner.has_value()) << file;
      EXPECT_EQ(owner->name(), component.name) << file;
    }
  }
}

}  // namespace
}  // namespace zn
