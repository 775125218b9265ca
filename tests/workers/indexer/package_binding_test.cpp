// A Python module's dotted name depends on its package's `__init__.py`: the
// key `shop.cart` names `proj/shop/cart.py` only while `proj/shop` is a
// package. A file that imports through that key binds the same whether it
// was indexed before the package's `__init__.py` or after, as a clean pass
// binds it.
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

const ::testing::Environment* const package_binding_isolation =
    ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

void write_package_project(IndexerFixture& fx) {
  // Namesakes at the top, which a name alone would reach first.
  fx.write("proj/zdecoy.py",
           "class Cart:\n    def total(self):\n        return 0\n\n\ndef make():\n    return 0\n\n\n"
           "def helper():\n    return 0\n");
  fx.write("proj/shop/__init__.py", "from .cart import Cart\n");
  fx.write("proj/shop/cart.py",
           "class Cart:\n    def total(self):\n        return 1\n\n\ndef make():\n    return Cart()\n\n\n"
           "def helper():\n    return 1\n");
  // The importing files sort after the package: indexed before it in the
  // reversed road.
  fx.write("proj/web/views.py",
           "from shop.cart import Cart, helper\n\n\nclass Big(Cart):\n    pass\n\n\n"
           "def show():\n    return helper()\n");
  fx.write("proj/web/forms.py", "from shop import cart\n\n\ndef build():\n    return cart.make()\n");
  fx.write("proj/web/alias.py", "import shop.cart as sc\n\n\ndef build():\n    return sc.make()\n");
  fx.write("proj/web/again.py", "from shop import Cart\n\n\nclass Small(Cart):\n    pass\n");
}

Names package_edges(IndexerFixture& fx) { return zn::testing::edge_rows(fx); }

TEST(PackageBinding, ImportsThroughAPackageKeyBindInItsModule) {
  IndexerFixture fx;
  write_package_project(fx);
  fx.run(fx.indexer().full_index(project_paths(fx), true));
  const Names edges = package_edges(fx);
  struct Case {
    const char* kind;
    const char* source;
    Names targets;
  } cases[] = {
      {"extends", "proj.web.views.Big", {"proj.shop.cart.Cart import"}},
      {"call", "proj.web.views.show", {"proj.shop.cart.helper import"}},
      {"call", "proj.web.forms.build", {"proj.shop.cart.make import"}},
      {"call", "proj.web.alias.build", {"proj.shop.cart.make import"}},
      {"extends", "proj.web.again.Small", {"proj.shop.cart.Cart import"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(zn::testing::targets_of(edges, c.kind, c.source), c.targets) << ::testing::PrintToString(edges);
  }
}

TEST(PackageBinding, EveryWayOfIndexingBindsTheSame) {
  zn::testing::expect_every_way_binds_the_same(write_package_project, package_edges,
                                               {"proj/shop/__init__.py", "proj/shop/cart.py"});
}

}  // namespace
}  // namespace zn
