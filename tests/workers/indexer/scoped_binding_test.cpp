// Where a reference's name is looked up decides its target: a base binds to
// the type its qualifier or its scope names, never to a same-named type
// elsewhere nor to a symbol that is no type; a call of a name alone in
// Python and JavaScript never binds to a method. Every way of indexing (a
// streamed or a sequential pass, bound against the snapshot or file by
// file, a delta pass, files one at a time, targets indexed again) stores
// the same edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

const ::testing::Environment* const scoped_binding_isolation =
    ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

void write_scoped_project(IndexerFixture& fx) {
  // java.util's nested types: each base is its qualifier's or its scope's.
  fx.write("ju/Map.java", "public interface Map<K,V> {\n  interface Entry<K,V> {}\n}\n");
  fx.write("ju/HashMap.java",
           "public class HashMap<K,V> implements Map<K,V> {\n  static class Node<K,V> implements Map.Entry<K,V> {}\n"
           "  static final class TreeNode<K,V> extends LinkedHashMap.Entry<K,V> {}\n}\n");
  fx.write("ju/LinkedHashMap.java",
           "public class LinkedHashMap<K,V> extends HashMap<K,V> {\n"
           "  static class Entry<K,V> extends HashMap.Node<K,V> {}\n}\n");
  fx.write("ju/EnumMap.java", "public class EnumMap {\n  class EntryIterator {\n    class Entry {}\n  }\n}\n");
  fx.write("ju/regex/Pattern.java",
           "public final class Pattern {\n  static class Begin extends Node {}\n  static class Node {}\n}\n");
  // A name alone that only nested types elsewhere carry names none of them.
  fx.write("ju/AbstractMap.java", "public abstract class AbstractMap {\n  static class Itr implements Entry {}\n}\n");
  // Go: a qualifier names a package; a name alone, the file's own package;
  // a field of the name is no type.
  fx.write("go/io/io.go", "package io\n\ntype Reader interface{ Read() }\n");
  fx.write("go/bufio/bufio.go",
           "package bufio\n\nimport \"io\"\n\ntype Reader struct{}\n\ntype ReadWriter struct {\n\t*Reader\n\tio.Reader\n}\n");
  fx.write("go/syntax/nodes.go",
           "package syntax\n\ntype expr struct{}\n\ntype Holder struct {\n\texpr int\n}\n\n"
           "type AssertExpr struct {\n\texpr\n}\n");
  fx.write("go/other/other.go", "package other\n\ntype Uses struct {\n\tReader\n}\n");
  // Python: the module a qualifier names, the file an import names; a name
  // the file neither declares nor imports reaches nothing.
  fx.write("py/__init__.py", "");
  fx.write("py/forms/__init__.py", "");
  fx.write("py/forms/fields.py", "class Field:\n    pass\n");
  fx.write("py/forms/widgets.py", "from . import fields\n\n\nclass Picker(fields.Field):\n    pass\n");
  fx.write("py/db/__init__.py", "");
  fx.write("py/db/fields/__init__.py", "class Field:\n    pass\n\n\nclass Exception:\n    pass\n");
  fx.write("py/db/fields/files.py",
           "from py.db.fields import Field\n\n\nclass FileField(Field):\n    pass\n\n\nclass Broken(Exception):\n"
           "    pass\n");
  // A call of a name alone reaches a function or a class, never a method.
  fx.write("py/tags.py",
           "class BlockNode:\n    def super(self):\n        return 1\n\n    def render(self):\n        return 2\n\n\n"
           "def render():\n    return 3\n");
  fx.write("py/views.py",
           "from py.tags import render\n\n\nclass View:\n    def get(self):\n        super().get()\n"
           "        return render()\n\n    def node(self, n):\n        return n.super()\n");
  fx.write("js/tags.js", "class Block {\n  wrap() { return 1; }\n}\nfunction show() { return 2; }\n");
  fx.write("js/page.js", "function page(b) {\n  wrap();\n  show();\n  return b.wrap();\n}\n");
}

// "kind source -> target resolution" of every inheritance and call edge, sorted.
Names scoped_edges(IndexerFixture& fx) { return zn::testing::edge_rows(fx, "'extends', 'implements', 'call'"); }

TEST(ScopedBinding, EachReferenceBindsWhereItsNameIsLookedUp) {
  IndexerFixture fx;
  write_scoped_project(fx);
  fx.run(fx.indexer().full_index(project_paths(fx), true));
  const Names edges = scoped_edges(fx);
  struct Case {
    const char* kind;
    const char* source;
    Names targets;  // "fqn resolution"
  } cases[] = {
      {"implements", "ju.HashMap.HashMap.Node", {"ju.Map.Map.Entry unique"}},
      {"extends", "ju.HashMap.HashMap.TreeNode", {"ju.LinkedHashMap.LinkedHashMap.Entry unique"}},
      {"extends", "ju.LinkedHashMap.LinkedHashMap.Entry", {"ju.HashMap.HashMap.Node unique"}},
      {"extends", "ju.LinkedHashMap.LinkedHashMap", {"ju.HashMap.HashMap unique"}},
      {"implements", "ju.HashMap.HashMap", {"ju.Map.Map unique"}},
      {"extends", "ju.regex.Pattern.Pattern.Begin", {"ju.regex.Pattern.Pattern.Node local"}},
      {"implements", "ju.AbstractMap.AbstractMap.Itr", {}},
      {"extends", "go.bufio.bufio.ReadWriter", {"go.bufio.bufio.Reader local", "go.io.io.Reader unique"}},
      {"extends", "go.syntax.nodes.AssertExpr", {"go.syntax.nodes.expr local"}},
      {"extends", "go.other.other.Uses", {}},
      {"extends", "py.forms.widgets.Picker", {"py.forms.fields.Field unique"}},
      {"extends", "py.db.fields.files.FileField", {"py.db.fields.__init__.Field import"}},
      {"extends", "py.db.fields.files.Broken", {}},
      {"call", "py.views.View.get", {"py.tags.render import"}},
      // through a parameter the index cannot type: bound by name alone
      {"call", "py.views.View.node", {"py.tags.BlockNode.super unique"}},
      {"call", "js.page.page", {"js.tags.show unique"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(zn::testing::targets_of(edges, c.kind, c.source), c.targets) << ::testing::PrintToString(edges);
  }
  // Neither a field nor a method is ever a base.
  for (const auto& row : fx.db().fetchall(
           "SELECT t.fqn, t.kind FROM edges e JOIN symbols t ON t.id = e.target_id WHERE e.kind IN ('extends', "
           "'implements') AND t.kind NOT IN ('class', 'interface', 'enum', 'type')")) {
    ADD_FAILURE() << "a base bound to " << as_text(row[0]) << " (" << as_text(row[1]) << ")";
  }
}

TEST(ScopedBinding, EveryWayOfIndexingBindsTheSame) {
  zn::testing::expect_every_way_binds_the_same(write_scoped_project, scoped_edges,
                                               {"ju/Map.java", "ju/HashMap.java", "ju/LinkedHashMap.java", "go/io/io.go",
                                                "go/bufio/bufio.go", "py/forms/fields.py", "py/db/fields/__init__.py",
                                                "py/tags.py", "js/tags.js"});
}

}  // namespace
}  // namespace zn
