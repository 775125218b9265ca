// A call through an object binds as far as the index knows the object: a
// member of a literal, of a builtin value (`*args`, `**kwargs`, a parameter
// typed `dict`, a local or instance data a literal made) or of a module
// imported from outside the repository (`os.path.join()`, a name imported
// from Python's standard library) is no call of a repository symbol; one
// through a module an import names binds in that module; one through any
// other object binds by name alone ("unique" or "ambiguous", never "local"
// or "import"), in Python to a member of a type; a member read and not
// called is a reference, no call. A symbol its file alone
// reaches (a Java `private` member, a Python `__m`)
// is never the target of a reference from another file, and a call binds
// to a function, method or class before a field or variable. Every way of
// indexing stores the same edges.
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

const ::testing::Environment* const object_binding_isolation =
    ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

void write_project(IndexerFixture& fx) {
  fx.write("py/__init__.py", "");
  fx.write("py/threads.py", "class SessionThread:\n    def join(self, timeout=None):\n        return timeout\n");
  fx.write("py/headers.py",
           "class HTTPHeaderDict:\n    def pop(self, key):\n        return key\n\n    def items(self):\n"
           "        return []\n\n    def __secret(self):\n        return 0\n");
  fx.write("py/mutable_list.py", "class ListMixin:\n    def append(self, value):\n        return value\n");
  fx.write("py/shortcuts.py", "def render(request):\n    return request\n");
  fx.write("py/template.py", "class Template:\n    def render(self):\n        return 1\n");
  fx.write("py/http.py", "def unquote(text):\n    return text\n");
  fx.write("py/client.py",
           "import os\nfrom urllib.parse import unquote\nimport py.shortcuts as shortcuts\nfrom py.shortcuts import "
           "render\n\n\n"
           "def paths(a, items):\n    return os.path.join(a, ', '.join(items))\n\n\n"
           "def options(*args, headers: dict, **kwargs):\n    kwargs.pop('a')\n    headers.items()\n"
           "    found = []\n    found.append(1)\n    return unquote(args)\n\n\n"
           "def view(request, response):\n    response.render()\n    return shortcuts.render(request)\n\n\n"
           "def peek(h):\n    return h.__secret()\n\n\n"
           "def hand(h):\n    return sorted(h.items)\n\n\n"
           "class Registry:\n    def __init__(self):\n        self.stored = []\n\n"
           "    def keep(self, value):\n        self.stored.append(value)\n");
  // Java: a private method of another class is out of reach.
  fx.write("java/Pattern.java",
           "class Pattern {\n  private int getClass(int x) { return x; }\n  int use() { return getClass(1); }\n}\n");
  fx.write("java/Main.java", "class Main {\n  void f() { getClass(); }\n}\n");
  // A call binds to a function before a field or variable of its name.
  fx.write("go/mux/mux.go",
           "package mux\n\ntype M struct {\n\tVars map[string]string\n}\n\nfunc Vars(r int) int { return r }\n");
  fx.write("go/mux/use.go", "package mux\n\nfunc Use() int { return Vars(1) }\n");
  fx.write("js/bundle.js", "export const toDate = wrap;\n");
  fx.write("js/toDate.js", "export function toDate(x) {\n  return x;\n}\n");
  fx.write("js/use.js", "function use() {\n  return toDate(1);\n}\n");
}

Names all_edges(IndexerFixture& fx) { return zn::testing::edge_rows(fx); }

TEST(ObjectBinding, ACallBindsAsFarAsItsObjectIsKnown) {
  IndexerFixture fx;
  write_project(fx);
  // A name a package's folder binds is its module there.
  fx.write("py/pkg_client.py",
           "from py import shortcuts\n\n\ndef view(request):\n    return shortcuts.render(request)\n");
  fx.run(fx.indexer().full_index(project_paths(fx), true));
  const Names edges = all_edges(fx);
  struct Case {
    const char* source;
    Names targets;  // "fqn resolution" of its calls
  } cases[] = {
      // members of builtin values and of outside modules
      {"py.client.paths", {}},
      {"py.client.options", {}},
      {"py.client.Registry.keep", {}},
      // a module the import names; an object the index cannot type: a
      // member, by name alone
      {"py.client.view", {"py.shortcuts.render import", "py.template.Template.render unique"}},
      {"py.pkg_client.view", {"py.shortcuts.render import"}},
      // what its file alone reaches
      {"py.client.peek", {}},
      {"java.Main.Main.f", {}},
      {"java.Pattern.Pattern.use", {"java.Pattern.Pattern.getClass local"}},
      // a function before a field or variable of its name
      {"go.mux.use.Use", {"go.mux.mux.Vars unique"}},
      {"js.use.use", {"js.toDate.toDate unique"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(zn::testing::targets_of(edges, "call", c.source), c.targets) << ::testing::PrintToString(edges);
  }
  // A method read and not called is a reference of it, no call.
  EXPECT_EQ(zn::testing::targets_of(edges, "call", "py.client.hand"), Names{});
  EXPECT_EQ(zn::testing::targets_of(edges, "reference", "py.client.hand"),
            Names{"py.headers.HTTPHeaderDict.items unique"});
}

TEST(ObjectBinding, EveryWayOfIndexingBindsTheSame) {
  zn::testing::expect_every_way_binds_the_same(
      write_project, all_edges,
      {"py/threads.py", "py/headers.py", "py/mutable_list.py", "py/shortcuts.py", "py/template.py", "java/Pattern.java",
       "go/mux/mux.go", "js/toDate.js"});
}

}  // namespace
}  // namespace zn
