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
#include "workers/indexer/fixture.hpp"
#include "workers/indexer/test_access.hpp"

namespace zn {
namespace {

using zn::testing::IndexerFixture;
using zn::testing::ScopedEnv;
using Names = std::vector<std::string>;

const ::testing::Environment* const git_isolation = ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

void write_project(IndexerFixture& fx) {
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

std::vector<std::filesystem::path> project_paths(IndexerFixture& fx) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fx.root())) {
    if (entry.is_regular_file()) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// "kind source -> target" of every inheritance and call edge, sorted.
Names scoped_edges(IndexerFixture& fx) {
  Names out;
  for (const auto& row : fx.db().fetchall(
           "SELECT e.kind, s.fqn, t.fqn, e.resolution FROM edges e JOIN symbols s ON s.id = e.source_id JOIN "
           "symbols t ON t.id = e.target_id WHERE e.kind IN ('extends', 'implements', 'call')")) {
    out.push_back(as_text(row[0]) + " " + as_text(row[1]) + " -> " + as_text(row[2]) + " " + as_text(row[3]));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The targets of `source`'s edges of `kind`, sorted.
Names targets(const Names& edges, const std::string& kind, const std::string& source) {
  Names out;
  const std::string head = kind + " " + source + " -> ";
  for (const std::string& edge : edges) {
    if (edge.rfind(head, 0) == 0) out.push_back(edge.substr(head.size()));
  }
  return out;
}

TEST(ScopedBinding, EachReferenceBindsWhereItsNameIsLookedUp) {
  IndexerFixture fx;
  write_project(fx);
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
      {"call", "py.views.View.node", {"py.tags.BlockNode.super import"}},
      {"call", "js.page.page", {"js.tags.show unique"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(targets(edges, c.kind, c.source), c.targets) << ::testing::PrintToString(edges);
  }
  // Neither a field nor a method is ever a base.
  for (const auto& row : fx.db().fetchall(
           "SELECT t.fqn, t.kind FROM edges e JOIN symbols t ON t.id = e.target_id WHERE e.kind IN ('extends', "
           "'implements') AND t.kind NOT IN ('class', 'interface', 'enum', 'type')")) {
    ADD_FAILURE() << "a base bound to " << as_text(row[0]) << " (" << as_text(row[1]) << ")";
  }
}

TEST(ScopedBinding, EveryWayOfIndexingBindsTheSame) {
  enum class Mode { streamed, streamed_by_file, sequential_reversed, delta, file_by_file, targets_again };
  struct Case {
    const char* name;
    Mode mode;
  } cases[] = {
      {"streamed", Mode::streamed},
      {"streamed, bound file by file", Mode::streamed_by_file},
      {"sequential, reversed", Mode::sequential_reversed},
      {"delta", Mode::delta},
      {"each file on its own, reversed", Mode::file_by_file},
      {"the targets' files indexed again", Mode::targets_again},
  };
  std::optional<Names> first;
  std::optional<Names> first_pending;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv threshold("NORVAK_DELTA_STREAMING_THRESHOLD", "1");
    IndexerFixture fx;
    write_project(fx);
    std::vector<std::filesystem::path> paths = project_paths(fx);
    IndexerTestAccess::use_reference_edges(fx.indexer(), c.mode == Mode::streamed_by_file);
    switch (c.mode) {
      case Mode::streamed:
      case Mode::streamed_by_file:
        fx.run(fx.indexer().full_index(paths, true));
        break;
      case Mode::sequential_reversed:
        std::reverse(paths.begin(), paths.end());
        fx.run(fx.indexer().full_index(paths, false));
        break;
      case Mode::delta:
        fx.run(fx.indexer().delta_index());
        break;
      case Mode::file_by_file:
        // Subclasses and callers before what they name: they wait as
        // pending references.
        std::reverse(paths.begin(), paths.end());
        for (const auto& path : paths) {
          EXPECT_TRUE(fx.index(std::filesystem::relative(path, fx.root()).string())) << path;
        }
        break;
      case Mode::targets_again:
        // The edges into each target's file become pending references,
        // which do not say how their names were written, and bind again.
        fx.run(fx.indexer().full_index(paths, true));
        for (const char* target :
             {"ju/Map.java", "ju/HashMap.java", "ju/LinkedHashMap.java", "go/io/io.go", "go/bufio/bufio.go",
              "py/forms/fields.py", "py/db/fields/__init__.py", "py/tags.py", "js/tags.js"}) {
          // A line above every symbol: no row of the file stays as it was.
          std::ifstream in(fx.path(target));
          fx.write(target, "\n" + std::string(std::istreambuf_iterator<char>(in), {}));
          EXPECT_TRUE(fx.index(target)) << target;
        }
        break;
    }
    Names edges = scoped_edges(fx);
    Names pending = fx.pending();
    if (!first) {
      first = std::move(edges);
      first_pending = std::move(pending);
      continue;
    }
    EXPECT_EQ(edges, *first);
    EXPECT_EQ(pending, *first_pending);
  }
}

}  // namespace
}  // namespace zn
