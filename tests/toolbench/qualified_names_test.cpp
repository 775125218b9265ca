// Names as an agent reads them in code: a qualified name written with the
// language's own separators finds the symbol the index names otherwise, in
// both `search definition` and `symbol detail`; a name that finds nothing
// says how the index names symbols and gives the closest names it holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "storage/analyses/fixture.hpp"
#include "toolbench/handlers.hpp"
#include "toolbench/toolbench.hpp"
#include "toolbench/tools_fixture.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::TempDir;

// The folders are made first because ofstream does not create them. The stream is a temporary that
// closes at the end of the statement, so the text is written out before the indexer reads the
// file.
void put_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// One small project in several languages, indexed once and shared by the tests of the suite. They
// only query it, so their order does not matter; a test that changed the index would affect the
// others.
class QualifiedNames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new TempDir();
    const auto& root = source_->path();
    put_file(root / "rich/console.py", "class Console:\n    def print(self):\n        pass\n");
    put_file(root / "gson/src/main/java/com/google/gson/Gson.java",
          "package com.google.gson;\npublic final class Gson {\n  public Gson() {}\n  public String toJson(Object o) "
          "{ return \"\"; }\n}\n");
    // This Command and the one in command.go share their last name, which gives the tests both an
    // exact match to prefer and two close names to rank.
    put_file(root / "clap_builder/src/builder/command.rs", "pub struct Command { name: String }\n");
    put_file(root / "lib/thor/shell/basic.rb", "class Thor\n  module Shell\n    class Basic\n    end\n  end\nend\n");
    put_file(root / "src/Symfony/Component/Console/Application.php",
          "<?php\nnamespace Symfony\\Component\\Console;\nclass Application {\n  public function run() {}\n}\n");
    put_file(root / "command.go", "package cobra\n\ntype Command struct{}\n");
    // Two files with the same name and class in different folders: "mod.Item" is the tail of both
    // qualified names, so it cannot point to one symbol.
    put_file(root / "a/mod.py", "class Item:\n    pass\n");
    put_file(root / "b/mod.py", "class Item:\n    pass\n");
    // Has to come after the last put_file, since the index is built from what the folder holds at
    // this point.
    project_ = new testing_support::IndexedProject(root);
  }
  static void TearDownTestSuite() {
    // The project goes before the folder it was built from.
    delete project_;
    delete source_;
  }

  Json call(const Json& arguments, const char* tool) {
    ToolContext context{project_->repo(), project_->root()};
    return dispatch_tool(context, tool, arguments);
  }
  Json definition(const std::string& name) { return call({{"action", "definition"}, {"query", name}}, "search"); }
  Json detail(const std::string& name) { return call({{"action", "detail"}, {"fqn", name}}, "symbol"); }

  // Pointers, so that the folder and the index are built in SetUpTestSuite and not during static
  // initialization.
  static TempDir* source_;
  static testing_support::IndexedProject* project_;
};
TempDir* QualifiedNames::source_ = nullptr;
testing_support::IndexedProject* QualifiedNames::project_ = nullptr;

TEST_F(QualifiedNames, NamesAsTheCodeWritesThemFindTheirSymbol) {
  // An indexed name is the file's path with dots and no extension, followed by the names nested in
  // the file. Gson.java holds class Gson, so its name ends in "Gson.Gson", although Java code
  // writes it once.
  struct Case {
    const char* written;
    const char* fqn;
  } cases[] = {
      {"rich.console.Console", "rich.console.Console"},
      {"com.google.gson.Gson", "gson.src.main.java.com.google.gson.Gson.Gson"},
      {"com.google.gson.Gson.toJson", "gson.src.main.java.com.google.gson.Gson.Gson.toJson"},
      {"Thor::Shell::Basic", "lib.thor.shell.basic.Thor.Shell.Basic"},
      {"Symfony\\Component\\Console\\Application", "src.Symfony.Component.Console.Application.Application"},
      {"\\Symfony\\Component\\Console\\Application::run",
       "src.Symfony.Component.Console.Application.Application.run"},
      {"builder::command::Command", "clap_builder.src.builder.command.Command"},
      {"command.Command", "command.Command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const Json found = definition(c.written);
    // Exactly one, even for "command.Command": it is the full name of the Go type and also the
    // tail of clap_builder.src.builder.command.Command, and the full match must win alone.
    ASSERT_EQ(found["definitions"].size(), 1u) << found.dump();
    EXPECT_EQ(found["definitions"][0]["fqn"], c.fqn);
    EXPECT_FALSE(found.contains("closest"));
    const Json details = detail(c.written);
    // The default turns a missing fqn into a failed comparison that prints the whole answer.
    EXPECT_EQ(details.value("fqn", ""), c.fqn) << details.dump();
  }
}

TEST_F(QualifiedNames, ANameNotFoundSaysHowSymbolsAreNamedAndWhatComesClosest) {
  // "clap" and "cobra" are names the code would use, but no folder or file is called that, so
  // neither name is found. The two Commands change places between these rows, so the order of the
  // suggestions depends on the name asked for.
  struct Case {
    const char* written;
    std::vector<std::string> closest;  // the first of them
  } cases[] = {
      {"clap::Command", {"clap_builder.src.builder.command.Command", "command.Command"}},
      {"cobra.Command", {"command.Command", "clap_builder.src.builder.command.Command"}},
      {"console.Consol", {"rich.console.Console"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const Json found = definition(c.written);
    EXPECT_EQ(found["definitions"], Json::array());
    EXPECT_EQ(found["message"], std::string("No symbol is named ") + c.written);
    EXPECT_NE(found.value("hint", "").find("file's path"), std::string::npos) << found.dump();
    // The answer may hold more suggestions than the row lists; only its beginning is fixed.
    // Stopping here also keeps the loop below from reading past the end.
    ASSERT_GE(found["closest"].size(), c.closest.size()) << found.dump();
    for (size_t i = 0; i < c.closest.size(); ++i) EXPECT_EQ(found["closest"][i], c.closest[i]) << found.dump();
    const Json details = detail(c.written);
    EXPECT_EQ(details["found"], false);
    EXPECT_EQ(details["message"], std::string("Symbol not found: ") + c.written);
    // Both tools must suggest the same names in the same order.
    EXPECT_EQ(details["closest"], found["closest"]);
  }
  // A name that the tails of several names end: each is named, none taken.
  const Json several = detail("mod.Item");
  // detail answers with one symbol, so a name shared by two counts as not found and comes with
  // candidates. definition answers with a list and can return both.
  EXPECT_EQ(several["found"], false);
  EXPECT_EQ(several["candidates"], Json::array({"a.mod.Item", "b.mod.Item"})) << several.dump();
  EXPECT_EQ(definition("mod.Item")["definitions"].size(), 2u);
  // Found by the name alone, every symbol of it, as before.
  EXPECT_EQ(definition("Item")["definitions"].size(), 2u);
  // A bare name of one symbol is that symbol; of several, each is named.
  const Json alone = detail("Console");
  EXPECT_EQ(alone["fqn"], "rich.console.Console") << alone.dump();
  // A successful answer may leave out "found"; only an explicit false fails here.
  EXPECT_NE(alone.value("found", true), false);
  const Json bare = detail("Item");
  EXPECT_EQ(bare["found"], false);
  EXPECT_EQ(bare["candidates"], Json::array({"a.mod.Item", "b.mod.Item"})) << bare.dump();
}

}  // namespace
}  // namespace zn
