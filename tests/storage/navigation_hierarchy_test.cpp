// The type hierarchy over an index the real indexer builds from a small
// project in nine languages: parents and children are what the inheritance
// clauses declare, never the types a declaration merely uses (constructs,
// holds in a field, passes as a type argument, keeps in an array). Every
// way of building the index (a streamed or a sequential full pass in any
// file order, binding against the pass's snapshot or file by file, a delta
// pass, files indexed one at a time) stores the same inheritance edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/git_fixture.hpp"
#include "utils/temp_dir.hpp"
#include "workers/indexer/fixture.hpp"
#include "workers/indexer/test_access.hpp"

namespace zn {
namespace {

using zn::testing::IndexerFixture;
using zn::testing::ScopedEnv;
using Names = std::vector<std::string>;

const ::testing::Environment* const git_isolation = ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

void write_project(IndexerFixture& fx) {
  // Of the five types that mention A only F extends it.
  fx.write("java/A.java", "public class A {}\n");
  fx.write("java/B.java", "class B {\n  A make() { return new A(); }\n}\n");
  fx.write("java/C.java", "class C {\n  private A a;\n}\n");
  fx.write("java/F.java", "class F extends A {}\n");
  fx.write("java/G.java", "import java.util.List;\n\nclass G {\n  List<A> all;\n}\n");
  fx.write("java/K.java", "class K {\n  A[] arr;\n}\n");
  fx.write("java/Shape.java", "public interface Shape {}\n");
  fx.write("java/Square.java", "@Deprecated\npublic final class Square\n    extends F implements Shape {}\n");
  // An interface that holds a Subject is no child of it.
  fx.write("ts/subject.ts", "export class Subject<T> {}\n");
  fx.write("ts/observer.ts",
           "import { Subject } from './subject';\n\nexport interface Observer<T> {\n  source: Subject<T>;\n}\n\n"
           "export class Replay<T> extends Subject<T> implements Observer<T> {\n  source = new Subject<T>();\n}\n");
  // The trait's implementors, whether the impl follows the type, precedes
  // it or is the file's only mention of it.
  fx.write("rs/io.rs", "pub trait AsyncRead {}\n\npub trait AsyncBufRead: AsyncRead {}\n");
  fx.write(
      "rs/tcp.rs",
      "pub struct TcpStream {\n    fd: i32,\n}\n\nimpl TcpStream {\n    pub fn new() -> Self { TcpStream { fd: 0 } "
      "}\n}\n\nimpl AsyncRead for TcpStream {}\n");
  fx.write("rs/file.rs", "impl AsyncRead for File {}\n\npub struct File;\n");
  fx.write("rs/pipe.rs", "impl AsyncRead for Pipe {}\n");
  fx.write("rs/blanket.rs", "impl<R: AsyncRead> AsyncBufRead for R {}\n");
  fx.write("rs/user.rs", "pub struct Reader {\n    inner: Box<dyn AsyncRead>,\n}\n");
  fx.write("php/Animal.php", "<?php\nclass Animal {}\ninterface Pet {}\n");
  fx.write("php/Dog.php", "<?php\nclass Dog extends Animal implements Pet {}\n");
  fx.write("rb/record.rb", "class Record\nend\n");
  fx.write("rb/user.rb", "module Accounts\n  class User < Record\n  end\nend\n");
  fx.write("py/models.py", "class Model:\n    pass\n");
  fx.write("py/account.py",
           "from . import models\n\n\nclass Account(models.Model):\n    pass\n\n\n"
           "class Holder:\n    model = models.Model()\n");
  fx.write("go/shapes.go",
           "package shapes\n\ntype Base struct{}\n\ntype Square struct {\n\tBase\n\tside int\n}\n\n"
           "type Reader interface{ Read() }\n\ntype ReadCloser interface {\n\tReader\n\tClose()\n}\n");
  fx.write("cs/Zoo.cs", "class Beast {}\ninterface ITame {}\nclass Cat : Beast, ITame {}\nstruct Pen : ITame {}\n");
}

std::vector<std::filesystem::path> project_paths(IndexerFixture& fx) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fx.root())) {
    if (entry.is_regular_file()) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// "kind source -> target" of every inheritance edge, sorted.
Names inheritance_edges(IndexerFixture& fx) {
  Names out;
  for (const auto& row : fx.db().fetchall(
           "SELECT e.kind, s.fqn, t.fqn FROM edges e JOIN symbols s ON s.id = e.source_id JOIN symbols t ON t.id = "
           "e.target_id WHERE e.kind IN ('extends', 'implements')")) {
    out.push_back(as_text(row[0]) + " " + as_text(row[1]) + " -> " + as_text(row[2]));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Names first_level(const kit::Json& result, const char* key) {
  Names out;
  for (const auto& node : result[key]) out.push_back(node["fqn"].get<std::string>());
  return out;
}

TEST(TypeHierarchyIndexed, ParentsAndChildrenAreWhatTheDeclarationsSay) {
  IndexerFixture fx;
  write_project(fx);
  fx.run(fx.indexer().full_index(project_paths(fx), true));
  Repository& repo = fx.repository();

  struct Case {
    const char* fqn;
    Names ancestors;
    Names descendants;
  } cases[] = {
      {"java.A.A", {}, {"java.F.F"}},
      {"java.F.F", {"java.A.A"}, {"java.Square.Square"}},
      {"java.Square.Square", {"java.F.F", "java.Shape.Shape"}, {}},
      {"java.B.B", {}, {}},
      {"java.G.G", {}, {}},
      {"ts.subject.Subject", {}, {"ts.observer.Replay"}},
      {"ts.observer.Observer", {}, {"ts.observer.Replay"}},
      {"ts.observer.Replay", {"ts.observer.Observer", "ts.subject.Subject"}, {}},
      {"rs.io.AsyncRead", {}, {"rs.file.File", "rs.io.AsyncBufRead", "rs.pipe.Pipe", "rs.tcp.TcpStream"}},
      {"rs.io.AsyncBufRead", {"rs.io.AsyncRead"}, {}},
      {"rs.user.Reader", {}, {}},
      {"php.Animal.Animal", {}, {"php.Dog.Dog"}},
      {"php.Animal.Pet", {}, {"php.Dog.Dog"}},
      {"rb.record.Record", {}, {"rb.user.Accounts.User"}},
      {"py.models.Model", {}, {"py.account.Account"}},
      {"py.account.Holder", {}, {}},
      {"go.shapes.Base", {}, {"go.shapes.Square"}},
      {"go.shapes.Reader", {}, {"go.shapes.ReadCloser"}},
      {"cs.Zoo.Beast", {}, {"cs.Zoo.Cat"}},
      {"cs.Zoo.ITame", {}, {"cs.Zoo.Cat", "cs.Zoo.Pen"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fqn);
    kit::Json result = repo.get_type_hierarchy({.fqn = c.fqn, .depth = 1, .limit = 200});
    ASSERT_FALSE(result.contains("error")) << result.dump();
    Names ancestors = first_level(result, "ancestors");
    Names descendants = first_level(result, "descendants");
    std::sort(ancestors.begin(), ancestors.end());
    std::sort(descendants.begin(), descendants.end());
    EXPECT_EQ(ancestors, c.ancestors);
    EXPECT_EQ(descendants, c.descendants);
    EXPECT_EQ(result["ancestors_total_count"], c.ancestors.size());
    EXPECT_EQ(result["descendants_total_count"], c.descendants.size());
  }

  // The walk goes on through the grandchildren.
  kit::Json down = repo.get_type_hierarchy({.fqn = "java.A.A", .direction = "descendants", .depth = 2});
  ASSERT_EQ(down["descendants"].size(), 1u);
  EXPECT_EQ(first_level(down["descendants"][0], "descendants"), (Names{"java.Square.Square"}));

  // The uses of a type stay references of their own kinds; its bases read
  // as inheritance.
  EXPECT_EQ(repo.get_reference_usage_counts("java.Shape.Shape"), (Counts{{"inheritance", 1}}));
  EXPECT_EQ(repo.get_reference_usage_counts("java.A.A"), (Counts{{"inheritance", 1}, {"type_annotation", 4}}));
}

TEST(TypeHierarchyIndexed, EveryWayOfIndexingStoresTheSameInheritance) {
  enum class Mode { streamed, streamed_by_file, sequential_reversed, delta_streamed, delta_sequential, file_by_file };
  struct Case {
    const char* name;
    Mode mode;
  } cases[] = {
      {"streamed", Mode::streamed},
      {"streamed, bound file by file", Mode::streamed_by_file},
      {"sequential, reversed", Mode::sequential_reversed},
      {"delta, streamed variant", Mode::delta_streamed},
      {"delta, sequential variant", Mode::delta_sequential},
      {"each file on its own, reversed", Mode::file_by_file},
  };
  std::optional<Names> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv threshold("NORVAK_DELTA_STREAMING_THRESHOLD", c.mode == Mode::delta_sequential ? "1000" : "1");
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
      case Mode::delta_streamed:
      case Mode::delta_sequential:
        fx.run(fx.indexer().delta_index());
        break;
      case Mode::file_by_file:
        // Subclasses before their bases: their bases wait as pending
        // references until the bases are indexed.
        std::reverse(paths.begin(), paths.end());
        for (const auto& path : paths) {
          EXPECT_TRUE(fx.index(std::filesystem::relative(path, fx.root()).string())) << path;
        }
        break;
    }
    Names edges = inheritance_edges(fx);
    if (!first) {
      EXPECT_EQ(edges.size(), 18u) << ::testing::PrintToString(edges);
      first = std::move(edges);
      continue;
    }
    EXPECT_EQ(edges, *first);
  }

  // A changed declaration: the edges follow it on the next delta.
  IndexerFixture fx;
  write_project(fx);
  fx.run(fx.indexer().delta_index());
  fx.write("java/F.java", "class F {}\n");
  fx.write("java/K.java", "class K extends A implements Shape {}\n");
  fx.run(fx.indexer().delta_index());
  Names after = inheritance_edges(fx);
  EXPECT_EQ(std::count(after.begin(), after.end(), "extends java.F.F -> java.A.A"), 0);
  EXPECT_EQ(std::count(after.begin(), after.end(), "extends java.K.K -> java.A.A"), 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), "implements java.K.K -> java.Shape.Shape"), 1);
  fx.repository().clear_query_cache();
  EXPECT_EQ(
      first_level(fx.repository().get_type_hierarchy({.fqn = "java.A.A", .direction = "descendants"}), "descendants"),
      (Names{"java.K.K"}));
}

}  // namespace
}  // namespace zn
