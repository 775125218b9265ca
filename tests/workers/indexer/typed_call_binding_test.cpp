// A Java call through a variable whose declared type the file tells (a
// local, a parameter, a field, a for-each variable) binds to that type's
// method, then its bases', the overload chosen by the argument count where
// parameter counts differ; where the type is not told (`var`, a lambda's
// parameter) or is a type parameter, the call is recorded as before. Every
// way of indexing stores the same edges.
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

const ::testing::Environment* const typed_call_binding_isolation =
    ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

void write_typed_project(IndexerFixture& fx) {
  // A namesake of every method at the top, which a name alone reaches first.
  fx.write("Decoy.java", "public class Decoy {\n  public void acquire(int a) {}\n  public void release() {}\n}\n");
  fx.write("lock/Base.java", "package lock;\npublic class Base {\n  public void release() {}\n}\n");
  fx.write("lock/Semaphore.java",
           "package lock;\npublic class Semaphore extends Base {\n  public void acquire(int permits) {}\n"
           "  public void acquire(int a, int b, int c, int d, int e, int f) {}\n"
           "  public static class Entry {\n    public void acquire() {}\n  }\n}\n");
  fx.write("app/User.java",
           "package app;\nimport java.util.List;\nimport lock.Semaphore;\n\n"
           "public class User<T> {\n"
           "  private Semaphore held;\n"
           "  void local() {\n    Semaphore s = new Semaphore();\n    s.acquire(1);\n  }\n"
           "  void six() {\n    Semaphore s = null;\n    s.acquire(1, 2, 3, 4, 5, 6);\n  }\n"
           "  void param(final Semaphore p) {\n    p.acquire(1);\n  }\n"
           "  void field() {\n    held.acquire(1, 2, 3, 4, 5, 6);\n    this.held.acquire(1);\n  }\n"
           "  void inherited(Semaphore p) {\n    p.release();\n  }\n"
           "  void loop(List<Semaphore> all) {\n    for (Semaphore s : all) {\n      s.acquire(2);\n    }\n  }\n"
           "  void nested(Semaphore.Entry e) {\n    e.acquire();\n  }\n"
           "  void shadow(Decoy held) {\n    held.acquire(1);\n  }\n"
           "  void generic(T t) {\n    t.acquire(1);\n  }\n"
           "  void untyped() {\n    var v = new Semaphore();\n    v.acquire(1);\n  }\n"
           "  void outside(StringBuilder b) {\n    b.append(1);\n  }\n"
           "  void inner(Worker w) {\n    w.lock();\n  }\n"
           "  static class Worker {\n    void lock() {}\n  }\n"
           "}\n");
  fx.write("lock/Log.java",
           "package lock;\npublic class Log {\n  public void log(String msg) {}\n"
           "  public void log(String msg, Throwable thrown) {}\n  public void log(String format, Object... params) {}\n}\n");
  fx.write("app/Logs.java",
           "package app;\nimport lock.Log;\n\nclass Logs {\n  void one(Log lg) {\n    lg.log(\"a\");\n  }\n"
           "  void two(Log lg, Exception e) {\n    lg.log(\"a\", e);\n  }\n"
           "  void three(Log lg) {\n    lg.log(\"%s %s\", 1, 2);\n  }\n}\n");
  fx.write("lock/Pool.java", "package lock;\npublic class Pool {\n  static class Worker {\n    void lock() {}\n  }\n}\n");
}

Names typed_edges(IndexerFixture& fx) { return zn::testing::edge_rows(fx, "'call'"); }

TEST(TypedCallBinding, ACallThroughAVariableBindsInItsDeclaredType) {
  IndexerFixture fx;
  write_typed_project(fx);
  fx.run(fx.indexer().full_index(project_paths(fx), true));
  const Names edges = typed_edges(fx);
  struct Case {
    const char* source;
    Names targets;  // "fqn resolution" of its calls
  } cases[] = {
      {"app.User.User.local", {"lock.Semaphore.Semaphore.acquire import"}},
      {"app.User.User.six", {"lock.Semaphore.Semaphore.acquire#2 import"}},
      {"app.User.User.param", {"lock.Semaphore.Semaphore.acquire import"}},
      {"app.User.User.field", {"lock.Semaphore.Semaphore.acquire import", "lock.Semaphore.Semaphore.acquire#2 import"}},
      {"app.User.User.inherited", {"lock.Base.Base.release import"}},
      {"app.User.User.loop", {"lock.Semaphore.Semaphore.acquire import"}},
      {"app.User.User.nested", {"lock.Semaphore.Semaphore.Entry.acquire import"}},
      {"app.User.User.shadow", {"Decoy.Decoy.acquire import"}},
      // a class the file nests, before a namesake nested elsewhere
      {"app.User.User.inner", {"app.User.User.Worker.lock local"}},
      // a fixed count before a variable one, which takes any more
      {"app.Logs.Logs.one", {"lock.Log.Log.log import"}},
      {"app.Logs.Logs.two", {"lock.Log.Log.log#2 import"}},
      {"app.Logs.Logs.three", {"lock.Log.Log.log#3 import"}},
      // The type is not told, or is a type parameter: as before, no call
      // of the method.
      {"app.User.User.generic", {}},
      {"app.User.User.untyped", {}},
      // A type from outside the repository: none of its namesakes.
      {"app.User.User.outside", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(zn::testing::targets_of(edges, "call", c.source), c.targets) << ::testing::PrintToString(edges);
  }
}

TEST(TypedCallBinding, EveryWayOfIndexingBindsTheSame) {
  zn::testing::expect_every_way_binds_the_same(write_typed_project, typed_edges,
                                               {"lock/Semaphore.java", "lock/Base.java"});
}

}  // namespace
}  // namespace zn
