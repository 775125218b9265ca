// The imports of a file as the file tool answers them: each import on the
// line of its statement, and the modules a Python file imports (which are
// files, not symbols) listed with the symbols, absolute and relative alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/analyses/fixture.hpp"
#include "toolbench/handlers.hpp"
#include "toolbench/toolbench.hpp"
#include "toolbench/tools_fixture.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::TempDir;

void put_source(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class FileImports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new TempDir();
    const auto& root = source_->path();
    put_source(root / "pkg/__init__.py", "");
    put_source(root / "pkg/util.py", "def helper():\n    pass\n\n\nclass Tool:\n    pass\n");
    put_source(root / "pkg/db/__init__.py", "");
    put_source(root / "pkg/db/models.py", "class Model:\n    pass\n");
    put_source(root / "pkg/timezone.py", "def now():\n    pass\n");
    // Symbols of the modules' names elsewhere, which a binding by name alone
    // could take for them.
    put_source(root / "pkg/other.py",
               "class Clock:\n    def timezone(self):\n        pass\n\n    def models(self):\n"
               "        pass\n");
    put_source(root / "app/__init__.py", "");
    put_source(root / "app/forms.py", "class Form:\n    pass\n\n\ndef clean():\n    pass\n");
    put_source(root / "app/views.py",
               "\"\"\"Views.\"\"\"\nfrom pkg.util import helper\nfrom pkg import db\n\nfrom pkg.db import models\n"
               "import pkg.timezone\nfrom . import forms\nfrom .forms import Form, clean\nimport json\n\n\n"
               "def index():\n    return helper(), Form, clean, json\n");
    project_ = new testing_support::IndexedProject(root);
  }
  static void TearDownTestSuite() {
    delete project_;
    delete source_;
  }

  // "line name kind resolved_path" of each import, in answer order.
  static std::vector<std::string> imports_of(const std::string& path) {
    ToolContext context{project_->repo(), project_->root()};
    const Json answer = dispatch_tool(context, "file", {{"action", "imports"}, {"path", path}});
    std::vector<std::string> out;
    for (const Json& item : answer.at("imports")) {
      out.push_back(std::to_string(item.at("line").get<int64_t>()) + " " + item.value("name", "") + " " +
                    item.value("kind", "symbol") + " " + item.value("resolved_path", ""));
    }
    return out;
  }

  static TempDir* source_;
  static testing_support::IndexedProject* project_;
};
TempDir* FileImports::source_ = nullptr;
testing_support::IndexedProject* FileImports::project_ = nullptr;

TEST_F(FileImports, EachImportHasItsStatementsLineAndModulesAreListed) {
  EXPECT_EQ(imports_of("app/views.py"), (std::vector<std::string>{
                                            "2 helper symbol pkg/util.py",
                                            "3 db module pkg/db/__init__.py",
                                            "5 models module pkg/db/models.py",
                                            "6 timezone module pkg/timezone.py",
                                            "7 forms module app/forms.py",
                                            "8 Form symbol app/forms.py",
                                            "8 clean symbol app/forms.py",
                                        }));
  // A file that imports nothing of the repository lists nothing.
  EXPECT_EQ(imports_of("pkg/util.py"), std::vector<std::string>{});
}

// A package indexed at its own root imports itself by its own name: the
// module is found without it, and only where the root is a package.
TEST(FileImportsOfAPackageRoot, ThePackagesOwnNameLeadsItsAbsoluteImports) {
  for (const bool root_is_package : {true, false}) {
    SCOPED_TRACE(root_is_package);
    TempDir source;
    if (root_is_package) put_source(source.path() / "__init__.py", "");
    put_source(source.path() / "db/__init__.py", "");
    put_source(source.path() / "db/models.py", "class Model:\n    pass\n");
    put_source(source.path() / "views.py", "import os\nfrom mypkg.db import models\n");
    testing_support::IndexedProject project(source.path());
    ToolContext context{project.repo(), project.root()};
    const Json answer = dispatch_tool(context, "file", {{"action", "imports"}, {"path", "views.py"}});
    if (root_is_package) {
      ASSERT_EQ(answer.at("imports").size(), 1u) << answer.dump();
      EXPECT_EQ(answer["imports"][0]["resolved_path"], "db/models.py");
      EXPECT_EQ(answer["imports"][0]["line"], 2);
    } else {
      EXPECT_EQ(answer.value("imports", Json::array()), Json::array()) << answer.dump();
    }
  }
}

}  // namespace
}  // namespace zn
