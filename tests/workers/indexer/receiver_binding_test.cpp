// A call through the instance of the class around it (`self.m()`,
// `cls.m()`, `this.m()`, a Java or C# method's `m()`, a Ruby method's
// `m(x)`) binds to that class's `m`, then to a base's (the bases the file
// binds, nearest first), and only then by name: never to the first class of
// the file that happens to define `m`. Every way of indexing stores the same
// edges.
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

const ::testing::Environment* const receiver_binding_isolation =
    ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

void write_project(IndexerFixture& fx) {
  // Python: two classes of one file define `fmt`; the second calls its own.
  fx.write("py/__init__.py", "");
  fx.write("py/fields.py",
           "class Field:\n"
           "    def fmt(self):\n        return 1\n\n"
           "    def _serialize(self):\n        return 2\n\n\n"
           "class URL(Field):\n"
           "    def fmt(self):\n        return 3\n\n"
           "    def check(self):\n"
           "        def inner():\n            return self.fmt()\n"
           "        return self.fmt() + inner()\n\n"
           "    @classmethod\n    def make(cls):\n        return cls.build()\n\n"
           "    @classmethod\n    def build(cls):\n        return cls()\n\n\n"
           "class Email(URL):\n"
           "    def check_all(self):\n        return self.fmt()\n\n"
           "    def ser(self):\n        return self._serialize()\n");
  // A base in another file, bound through the import.
  fx.write("py/schema.py",
           "from py.fields import Field\n\n\n"
           "class Schema(Field):\n    def dump(self):\n        return self.fmt()\n\n\n"
           "class Loose:\n    def run(self):\n        return self.fmt()\n");
  // JavaScript: `this` in a method.
  fx.write("js/shapes.js",
           "class Shape {\n  area() { return 0; }\n}\n"
           "class Square extends Shape {\n  area() { return 4; }\n  twice() { return this.area() * 2; }\n}\n"
           "class Dot extends Shape {\n  twice() { return this.area() * 2; }\n}\n");
  // Java: a method's unqualified call.
  // Java: overloads told apart by their parameter counts.
  fx.write("java/Semaphore.java",
           "class Semaphore {\n  public void acquire(int permits) {}\n"
           "  private void acquire(int a, int b, int c, int d, int e, int f) {}\n"
           "  void one() { acquire(1); }\n  void six() { acquire(1, 2, 3, 4, 5, 6); }\n}\n");
  fx.write("java/Pattern.java",
           "class Node {\n  void match() {}\n}\n"
           "class Pattern extends Node {\n  void match() {}\n  void compile() { match(); }\n}\n"
           "class Loop extends Node {\n  void run() { match(); this.match(); }\n}\n");
  // Ruby: a method's call without a receiver.
  fx.write("rb/jar.rb",
           "class Store\n  def merge(x)\n    x\n  end\nend\n"
           "class CookieJar\n  def merge(x)\n    x\n  end\n  def add(x)\n    merge(x)\n  end\nend\n");
}

Names all_edges(IndexerFixture& fx) { return zn::testing::edge_rows(fx); }

TEST(ReceiverBinding, ACallThroughTheInstanceBindsInItsClassThenItsBases) {
  IndexerFixture fx;
  write_project(fx);
  fx.run(fx.indexer().full_index(project_paths(fx), true));
  const Names edges = all_edges(fx);
  struct Case {
    const char* source;
    Names targets;  // "fqn resolution" of its calls
  } cases[] = {
      // its own class, also from a function nested in the method
      {"py.fields.URL.check", {"py.fields.URL.check.inner local", "py.fields.URL.fmt local"}},
      {"py.fields.URL.check.inner", {"py.fields.URL.fmt local"}},
      {"py.fields.URL.make", {"py.fields.URL.build local"}},
      // the nearest base that declares it
      {"py.fields.Email.check_all", {"py.fields.URL.fmt local"}},
      {"py.fields.Email.ser", {"py.fields.Field._serialize local"}},
      // a base of another file
      {"py.schema.Schema.dump", {"py.fields.Field.fmt import"}},
      {"js.shapes.Square.twice", {"js.shapes.Square.area local"}},
      {"js.shapes.Dot.twice", {"js.shapes.Shape.area local"}},
      {"java.Pattern.Pattern.compile", {"java.Pattern.Pattern.match local"}},
      {"java.Pattern.Loop.run", {"java.Pattern.Node.match local"}},
      {"rb.jar.CookieJar.add", {"rb.jar.CookieJar.merge local"}},
      {"java.Semaphore.Semaphore.one", {"java.Semaphore.Semaphore.acquire local"}},
      {"java.Semaphore.Semaphore.six", {"java.Semaphore.Semaphore.acquire#2 local"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(zn::testing::targets_of(edges, "call", c.source), c.targets) << ::testing::PrintToString(edges);
  }
  // A class whose hierarchy declares no `fmt` still binds by name.
  EXPECT_EQ(zn::testing::targets_of(edges, "call", "py.schema.Loose.run").size(), 1u);
}

TEST(ReceiverBinding, EveryWayOfIndexingBindsTheSame) {
  zn::testing::expect_every_way_binds_the_same(
      write_project, all_edges,
      {"py/fields.py", "js/shapes.js", "java/Pattern.java", "rb/jar.rb", "java/Semaphore.java"});
}


// Bases of bases declared in other files, as each language writes them: the
// chain is followed through the bases each file binds, nearest first. A
// decoy at the top of the tree defines every name, so a call the chain does
// not answer would bind to it by name.
void write_chain_project(IndexerFixture& fx) {
  fx.write("zdecoy.py", "class Decoy:\n    def only_a(self):\n        return 0\n\n    def fmt(self):\n        return 0\n");
  fx.write("Decoy.java", "class Decoy {\n  void hello() {}\n  void hello(int a) {}\n}\n");
  fx.write("tsdecoy.ts", "export class Decoy {\n  hello() { return 0; }\n}\n");
  fx.write("jsdecoy.js", "export class Decoy {\n  hello() { return 0; }\n}\n");
  fx.write("rbdecoy.rb", "class Decoy\n  def hello\n    0\n  end\nend\n");
  fx.write("CsDecoy.cs", "class Decoy {\n  public void Hello() {}\n}\n");
  // Python: relative and absolute imports, three files deep and four.
  fx.write("pkg/__init__.py", "");
  fx.write("pkg/a.py", "class A:\n    def only_a(self):\n        return 1\n\n    def fmt(self):\n        return 1\n");
  fx.write("pkg/b.py", "from .a import A\n\n\nclass B(A):\n    def fmt(self):\n        return 2\n");
  fx.write("pkg/c.py",
           "from pkg.b import B\n\n\nclass C(B):\n    def run(self):\n        return self.only_a() + self.fmt()\n\n"
           "    @classmethod\n    def make(cls):\n        return cls.only_a()\n");
  fx.write("pkg/d.py", "from . import c\n\n\nclass D(c.C):\n    def go(self):\n        return self.only_a()\n");
  // A cycle across files ends.
  fx.write("pkg/x.py", "from .y import Y\n\n\nclass X(Y):\n    def run(self):\n        return self.only_a()\n");
  fx.write("pkg/y.py", "from .x import X\n\n\nclass Y(X):\n    pass\n");
  // Java: packages with imports, an interface's default method.
  fx.write("j/a/Base.java",
           "package j.a;\npublic class Base implements Greeter {\n  public void hello() {}\n  public void hello(int a) {}\n}\n");
  fx.write("j/a/Greeter.java", "package j.a;\npublic interface Greeter {\n  default void greet() {}\n}\n");
  fx.write("j/b/Mid.java", "package j.b;\nimport j.a.Base;\npublic class Mid extends Base {\n}\n");
  fx.write("j/c/Leaf.java",
           "package j.c;\nimport j.b.Mid;\npublic class Leaf extends Mid {\n"
           "  void run() { hello(); }\n  void runs() { this.hello(1); }\n  void hi() { greet(); }\n}\n");
  // TypeScript and JavaScript: `extends` an imported class.
  fx.write("ts/base.ts", "export class Base {\n  hello() { return 1; }\n}\n");
  fx.write("ts/mid.ts", "import { Base } from \"./base\";\nexport class Mid extends Base {}\n");
  fx.write("ts/leaf.ts",
           "import { Mid } from \"./mid\";\nexport class Leaf extends Mid {\n  run() { return this.hello(); }\n}\n");
  fx.write("js/base.js", "export class Base {\n  hello() { return 1; }\n}\n");
  fx.write("js/mid.js", "import { Base } from \"./base.js\";\nexport class Mid extends Base {}\n");
  fx.write("js/leaf.js",
           "import { Mid } from \"./mid.js\";\nexport class Leaf extends Mid {\n  run() { return this.hello(); }\n}\n");
  // Ruby: `< Base` across files.
  fx.write("rb/base.rb", "class Base\n  def hello\n    1\n  end\nend\n");
  fx.write("rb/mid.rb", "require_relative \"base\"\nclass Mid < Base\nend\n");
  fx.write("rb/leaf.rb", "require_relative \"mid\"\nclass Leaf < Mid\n  def run\n    hello\n  end\n\n  def runs(x)\n    hello(x)\n  end\nend\n");
  // C#: namespaces and usings.
  fx.write("cs/Base.cs", "namespace A {\n  public class Base {\n    public void Hello() {}\n  }\n}\n");
  fx.write("cs/Mid.cs", "using A;\nnamespace B {\n  public class Mid : Base {\n  }\n}\n");
  fx.write("cs/Leaf.cs",
           "using B;\nnamespace C {\n  public class Leaf : Mid {\n    void Run() { Hello(); }\n  }\n}\n");
}

TEST(ReceiverBinding, ACallThroughTheInstanceFollowsBasesOfBasesInOtherFiles) {
  IndexerFixture fx;
  write_chain_project(fx);
  fx.run(fx.indexer().full_index(project_paths(fx), true));
  const Names edges = all_edges(fx);
  struct Case {
    const char* source;
    Names targets;  // "fqn resolution" of its calls
  } cases[] = {
      {"pkg.c.C.run", {"pkg.a.A.only_a import", "pkg.b.B.fmt import"}},
      {"pkg.c.C.make", {"pkg.a.A.only_a import"}},
      {"pkg.d.D.go", {"pkg.a.A.only_a import"}},
      {"j.c.Leaf.Leaf.run", {"j.a.Base.Base.hello import"}},
      {"j.c.Leaf.Leaf.runs", {"j.a.Base.Base.hello#2 import"}},
      {"j.c.Leaf.Leaf.hi", {"j.a.Greeter.Greeter.greet import"}},
      {"ts.leaf.Leaf.run", {"ts.base.Base.hello import"}},
      {"js.leaf.Leaf.run", {"js.base.Base.hello import"}},
      {"rb.leaf.Leaf.runs", {"rb.base.Base.hello import"}},
      {"cs.Leaf.C.Leaf.Run", {"cs.Base.A.Base.Hello import"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(zn::testing::targets_of(edges, "call", c.source), c.targets) << ::testing::PrintToString(edges);
  }
  // The cycle X -> Y -> X ends; `only_a` is then bound by name alone.
  EXPECT_EQ(zn::testing::targets_of(edges, "call", "pkg.x.X.run").size(), 1u);
}

TEST(ReceiverBinding, EveryWayOfIndexingFollowsBasesOfBasesTheSame) {
  zn::testing::expect_every_way_binds_the_same(write_chain_project, all_edges,
                                               {"pkg/a.py", "pkg/b.py", "j/a/Base.java", "j/b/Mid.java", "ts/mid.ts",
                                                "rb/mid.rb", "cs/Mid.cs"});
}

}  // namespace
}  // namespace zn
