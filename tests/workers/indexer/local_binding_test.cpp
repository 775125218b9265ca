// Same-file binding does not outrun the language's rules: a Go or Rust call
// of a name alone never reaches a method (Go: else a builtin, bound to
// nothing), a member call on a local or a literal is no call of the file's
// method of that name, a Ruby `self.x = v` calls the setter `x=`, and a
// member called through a Ruby local is no call of the local's name. Every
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

const ::testing::Environment* const local_binding_isolation =
    ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

void write_local_rule_project(IndexerFixture& fx) {
  // Go: a method `len` beside the builtin, a method `under` beside the
  // package function of that name (in another file of the package).
  // A builtin's name: the package's own function of that name (`max`)
  // where it declares one, never another package's (`append`).
  fx.write("go/types/type.go",
           "package types\n\nfunc under(t int) int { return t }\n\nfunc max(a, b int) int { return a }\n");
  fx.write("go/types/testdata/check/issues.go", "package p\n\nfunc append(x int) int { return x }\n");
  fx.write("go/types/named.go",
           "package types\n\n"
           "type Named struct{ n int }\n\n"
           "func (t *Named) under() int { return under(t.n) }\n\n"
           "type dirs []int\n\n"
           "func (d dirs) len() int { return len(d) }\n\n"
           "func (d dirs) close() {}\n\n"
           "func serve(d dirs, ch chan int) int {\n\tclose(ch)\n\td = append(d, 1)\n\treturn len(d) + under(1) + max(1, 2)\n}\n");
  // Rust: a trait method and an impl method beside free functions.
  fx.write("rs/src/lib.rs",
           "pub trait Itertools {\n    fn merge_join_by(self) -> u8 {\n        0\n    }\n}\n"
           "pub struct PutBackN {\n    n: u8,\n}\n"
           "impl PutBackN {\n    pub fn put_back(&mut self) {}\n}\n"
           "pub fn merge_join_by(a: u8) -> u8 {\n    a\n}\n"
           "pub fn put_back(a: u8) -> u8 {\n    a\n}\n"
           "pub fn diff(a: u8) -> u8 {\n    put_back(a) + merge_join_by(a)\n}\n");
  // JavaScript and TypeScript: a local named like a method.
  fx.write("js/gen.js",
           "class G {\n  code(x) { return x; }\n"
           "  pushes() {\n    const code = [\"{\"];\n    code.push(\",\");\n    return code;\n  }\n}\n");
  fx.write("ts/gen.ts",
           "class CodeGen {\n  code(x: number): number { return x; }\n"
           "  object(): string[] {\n    const code: string[] = [\"{\"];\n    code.push(\",\");\n    return code;\n  }\n}\n");
  // Ruby: setters, literal receivers, locals.
  fx.write("rb/uri.rb",
           "class URI\n"
           
           "  def scheme\n    @scheme\n  end\n"
           "  def scheme=(v)\n    @scheme = v\n  end\n"
           "  def host\n    @host\n  end\n"
           "  def dup\n    self\n  end\n"
           "  def merge!(h)\n    h\n  end\n"
           "  def authority\n    @host\n  end\n"
           
           "  def initialize(options)\n    self.scheme = options[:scheme]\n    self.host = options[:host]\n  end\n"
           "  def copies\n    a = \"svn\".dup\n    b = [].dup\n    {}.merge!(a)\n    Hash.new(b).merge!(a)\n  end\n"
           
           "  def parse(fragments)\n    authority = fragments[3]\n    authority != nil ? authority[1] : nil\n"
           "    host ||= authority.sub(/@/, \"\")\n    host.strip\n  end\n"
           "end\n");
}

Names local_rule_call_edges(IndexerFixture& fx) { return zn::testing::edge_rows(fx, "'call'"); }

TEST(LocalBinding, ACallBindsAsTheLanguageReachesItNotToTheFilesNamesake) {
  IndexerFixture fx;
  write_local_rule_project(fx);
  fx.run(fx.indexer().full_index(project_paths(fx), true));
  const Names edges = local_rule_call_edges(fx);
  struct Case {
    const char* source;
    Names targets;  // "fqn resolution" of its calls
  } cases[] = {
      // Go: the package function, never the method; a builtin binds to nothing.
      {"go.types.named.under", {"go.types.type.under unique"}},
      {"go.types.named.len", {}},
      {"go.types.named.serve", {"go.types.type.max unique", "go.types.type.under unique"}},
      // Rust: the free function, never the trait's or the impl's method.
      {"rs.src.lib.diff", {"rs.src.lib.merge_join_by local", "rs.src.lib.put_back local"}},
      // A member call on a local is no call of the method named like it.
      {"js.gen.G.pushes", {}},
      {"ts.gen.CodeGen.object", {}},
      // Ruby: the setter, or nothing.
      {"rb.uri.URI.initialize", {"rb.uri.URI.scheme= local"}},
      // Literal receivers reach no method of the file.
      {"rb.uri.URI.copies", {}},
      // A local variable read is no call.
      {"rb.uri.URI.parse", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(zn::testing::targets_of(edges, "call", c.source), c.targets) << ::testing::PrintToString(edges);
  }
}

TEST(LocalBinding, EveryWayOfIndexingBindsTheSame) {
  zn::testing::expect_every_way_binds_the_same(write_local_rule_project, local_rule_call_edges,
                                               {"go/types/named.go", "rs/src/lib.rs", "js/gen.js", "ts/gen.ts",
                                                "rb/uri.rb"});
}

}  // namespace
}  // namespace zn
