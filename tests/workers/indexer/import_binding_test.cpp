// An import names one module, and what it imports binds there or not at
// all: a base, a type, a call of the name alone and the import itself bind
// among the candidates of the module the name was imported from (its file,
// or the folder a package's or a script folder's index file stands for),
// never to a namesake in another module the file imports, however the
// search ranks them; a qualifier that names an imported module (an alias,
// a module imported as written, a name imported from a package) binds in
// that module; a JavaScript specifier that names a file by its extension
// is that file. A Ruby base written inside a class binds in that class
// first. Every way of indexing stores the same edges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/git_fixture.hpp"
#include "workers/indexer/binding_roads.hpp"
#include "workers/indexer/fixture.hpp"

namespace zn {
namespace {

using zn::testing::IndexerFixture;
using zn::testing::project_paths;
using Names = std::vector<std::string>;

const ::testing::Environment* const import_binding_isolation =
    ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

void write_project(IndexerFixture& fx) {
  // Python: two modules each with a Base, one imported for another name.
  fx.write("py/__init__.py", "");
  fx.write("py/a/__init__.py", "");
  fx.write("py/a/x.py", "class Base:\n    pass\n\n\ndef something():\n    return 1\n");
  fx.write("py/b/__init__.py", "");
  fx.write("py/b/y.py", "class Base:\n    pass\n");
  fx.write("py/m.py",
           "from py.a.x import something\nfrom py.b.y import Base\nimport py.a.x as ax\nfrom py.b import y\n\n\n"
           "class T(Base):\n    pass\n\n\nclass Child(y.Base):\n    pass\n\n\nclass Other(ax.Base):\n    pass\n");
  // A name the import binds though ten methods of its name rank first.
  std::string classes;
  for (int i = 0; i < 10; ++i) {
    classes += "class C" + std::to_string(i) + ":\n    def helper(self):\n        return 0\n\n\n";
  }
  fx.write("py/classes.py", classes);
  fx.write("py/util.py", "def helper():\n    return 1\n");
  fx.write("py/main.py", "from .util import helper\n\n\ndef main():\n    return helper()\n");
  // A package re-exporting a name: bound where it is defined, not in the
  // other module imported.
  fx.write("py/forms/__init__.py", "from py.core import ValidationError\n");
  fx.write("py/core.py", "class ValidationError:\n    pass\n");
  fx.write("py/other.py", "class ValidationError:\n    pass\n\n\ndef clean():\n    return 1\n");
  fx.write("py/views.py",
           "from py.other import clean\nfrom py.forms import ValidationError\n\n\nclass Bad(ValidationError):\n"
           "    pass\n");
  // A base the index holds no type of.
  fx.write("py/errors.py", "class FrozenError(AttributeError):\n    pass\n");
  // JavaScript: a call of a name alone past ten methods of its name.
  std::string js_classes;
  for (int i = 0; i < 10; ++i) js_classes += "class K" + std::to_string(i) + " {\n  helper() { return 0; }\n}\n";
  fx.write("js/classes.js", js_classes);
  fx.write("js/util.js", "function helper() { return 1; }\n");
  fx.write("js/page.js", "function page() {\n  return helper();\n}\n");
  // TypeScript: the module a specifier names, a folder's index file, a
  // declaration file's import of "./x.js".
  fx.write("ts/a.ts", "export class Base {}\nexport function something() { return 1; }\n");
  fx.write("ts/b.ts", "export class Base {}\n");
  fx.write("ts/m.ts", "import {something} from './a';\nimport {Base} from './b';\n\nclass T extends Base {}\n");
  fx.write("ts/models/index.ts", "export * from './base';\n");
  fx.write("ts/models/base.ts", "export class Model {}\n");
  fx.write("ts/other/base.ts", "export class Model {}\n");
  fx.write("ts/user.ts", "import {Model} from './models';\n\nclass User extends Model {}\n");
  fx.write("ts/types/schemas.d.ts", "export interface Schema {}\n");
  fx.write("ts/types/v4/schemas.ts", "export interface Schema {}\n");
  fx.write("ts/types/v4/api.d.ts", "import {Schema} from '../schemas.js';\n\nexport interface Api extends Schema {}\n");
  // A JavaScript module beside its declaration file: a JavaScript import of
  // "./format.js" names that very file, a TypeScript one the declarations.
  fx.write("js/fmt/format.js", "export function format(d) {\n  return String(d);\n}\n");
  fx.write("js/fmt/format.d.ts", "export declare function format(d: Date): string;\n");
  fx.write("js/fmt/use.js",
           "import {format} from './format.js';\n\nexport function run(d) {\n  return format(d);\n}\n");
  fx.write("js/fmt/typed.ts",
           "import {format} from './format.js';\n\nexport function show(d: Date) {\n  return format(d);\n}\n");
  // Ruby: a base named inside the class that declares it elsewhere.
  fx.write("rb/thor/argument.rb", "class Thor\n  class Argument\n  end\nend\n");
  fx.write("rb/other/argument.rb", "class Other\n  class Argument\n  end\nend\n");
  fx.write("rb/thor/option.rb", "class Thor\n  class Option < Argument\n  end\nend\n");
}

Names all_edges(IndexerFixture& fx) { return zn::testing::edge_rows(fx); }

TEST(ImportBinding, WhatAnImportNamesBindsInItsModule) {
  IndexerFixture fx;
  write_project(fx);
  fx.run(fx.indexer().full_index(project_paths(fx), true));
  const Names edges = all_edges(fx);
  struct Case {
    const char* kind;
    const char* source;
    Names targets;  // "fqn resolution"
  } cases[] = {
      {"extends", "py.m.T", {"py.b.y.Base import"}},
      {"extends", "py.m.Child", {"py.b.y.Base import"}},
      {"extends", "py.m.Other", {"py.a.x.Base import"}},
      // The qualified bases are bases alone, no calls.
      {"call", "py.m.Child", {}},
      {"call", "py.m.Other", {}},
      {"import", "py/m.py", {"py.a.x.something import", "py.b.y.Base import"}},
      {"call", "py.main.main", {"py.util.helper import"}},
      {"import", "py/main.py", {"py.util.helper import"}},
      {"extends", "py.views.Bad", {"py.core.ValidationError unique"}},
      {"call", "js.page.page", {"js.util.helper unique"}},
      {"extends", "ts.m.T", {"ts.b.Base import"}},
      {"extends", "ts.user.User", {"ts.models.base.Model import"}},
      {"extends", "ts.types.v4.api.d.Api", {"ts.types.schemas.d.Schema import"}},
      {"call", "js.fmt.use.run", {"js.fmt.format.format import"}},
      {"call", "js.fmt.typed.show", {"js.fmt.format.d.format import"}},
      {"extends", "rb.thor.option.Thor.Option", {"rb.thor.argument.Thor.Argument unique"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.source);
    EXPECT_EQ(zn::testing::targets_of(edges, c.kind, c.source), c.targets) << ::testing::PrintToString(edges);
  }
  // A base the index holds no type of is answered as such.
  TypeHierarchyRequest request;
  request.fqn = "py.errors.FrozenError";
  request.direction = "ancestors";
  const kit::Json hierarchy = fx.repository().get_type_hierarchy(request);
  EXPECT_EQ(hierarchy["ancestors"], kit::Json::array());
  EXPECT_EQ(hierarchy["unresolved_ancestors"],
            kit::Json::array({kit::Json{{"name", "AttributeError"}, {"kind", "extends"}}}))
      << hierarchy.dump();
}

TEST(ImportBinding, EveryWayOfIndexingBindsTheSame) {
  zn::testing::expect_every_way_binds_the_same(
      write_project, all_edges,
      {"py/a/x.py", "py/b/y.py", "py/util.py", "py/classes.py", "py/core.py", "js/util.js", "ts/b.ts",
       "ts/models/base.ts", "ts/types/schemas.d.ts", "rb/thor/argument.rb"});
}

}  // namespace
}  // namespace zn
